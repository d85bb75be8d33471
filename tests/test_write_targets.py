"""What the package's writers do to the target they write over: a regular file
is replaced atomically, a symbolic link is followed and stays, a FIFO is
written into. The same for every writer: export_qzad, export_to_feather,
Dictstore.save_table and DataFetcher.export_qzad."""
import errno
import os
import stat
import threading

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import quorvel.export as qe
from quorvel.dictstore import Dictstore
from quorvel.fetching import DataFetcher

VALUES = [1.5, np.nan, -3.0]
OLD = b"old contents"
NAME = "methods.parquet"  # the one name Dictstore.save_table("methods", ...) writes


def frame():
    return pd.DataFrame({"STATIONID": ["37008"] * 3, "ITEMID": ["4112"] * 3,
                         "OBSVALUE": np.array(VALUES, dtype="float32")})


# Each writer, given the target path (always <folder>/methods.parquet).
WRITERS = {
    "export_qzad": lambda request, path: qe.export_qzad(frame(), path),
    "export_to_feather": lambda request, path: qe.export_to_feather(frame(), path),
    "Dictstore.save_table": lambda request, path: Dictstore.save_table("methods", frame(),
                                                                       cache_dir=os.path.dirname(path)),
    "DataFetcher.export_qzad": lambda request, path: DataFetcher.export_qzad(request.getfixturevalue("db_conn"),
                                                                             frame(), path, 60),
}


def assert_written(data):
    """`data` is a whole Parquet or Feather file holding frame()."""
    read = pq.read_table if data.startswith(b"PAR1") else feather.read_table
    got = read(pa.BufferReader(data)).column("OBSVALUE").to_numpy()
    np.testing.assert_array_equal(got, np.array(VALUES, dtype="float32"))


def umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------- the cases

def regular_file_is_replaced(tmp_path, write):
    target = tmp_path / "a" / NAME
    target.write_bytes(OLD)
    target.chmod(0o640)
    other = tmp_path / "d" / "hard-link"
    os.link(target, other)
    before = target.stat().st_ino
    write(str(target))
    assert_written(target.read_bytes())
    assert target.stat().st_ino != before               # a new file moved into place
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert other.read_bytes() == OLD                    # another name keeps the old data
    assert os.listdir(tmp_path / "a") == [NAME]


def link_chain_is_followed(tmp_path, write):
    real = tmp_path / "d" / "real"
    real.write_bytes(OLD)
    real.chmod(0o600)
    links = {tmp_path / "a" / NAME: "../d/mid",                 # relative to the link's own folder
             tmp_path / "d" / "mid": str(tmp_path / "d" / "hop"),  # absolute
             tmp_path / "d" / "hop": "real"}
    for link, to in links.items():
        os.symlink(to, link)
    write(str(tmp_path / "a" / NAME))
    assert_written(real.read_bytes())
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert {link: os.readlink(link) for link in links} == links
    assert sorted(os.listdir(tmp_path / "d")) == ["hop", "mid", "real"]
    assert os.listdir(tmp_path / "a") == [NAME]


def dangling_link_target_is_created(tmp_path, write):
    os.symlink("../d/new", tmp_path / "a" / NAME)
    write(str(tmp_path / "a" / NAME))
    new = tmp_path / "d" / "new"
    assert_written(new.read_bytes())
    assert stat.S_IMODE(new.stat().st_mode) == 0o666 & ~umask()
    assert os.readlink(tmp_path / "a" / NAME) == "../d/new"
    assert os.listdir(tmp_path / "d") == ["new"]


def fifo_is_written_into(tmp_path, write):
    pipe = tmp_path / "a" / NAME
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    write(str(pipe))
    reader.join(30)
    assert_written(received[0])
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert os.listdir(tmp_path / "a") == [NAME]


def link_loop_is_refused(tmp_path, write):
    os.symlink(NAME, tmp_path / "a" / NAME)
    with pytest.raises(OSError) as excinfo:
        write(str(tmp_path / "a" / NAME))
    assert excinfo.value.errno == errno.ELOOP
    assert os.readlink(tmp_path / "a" / NAME) == NAME
    assert os.listdir(tmp_path / "a") == [NAME]


CASES = [regular_file_is_replaced, link_chain_is_followed, dangling_link_target_is_created,
         fifo_is_written_into, link_loop_is_refused]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("writer", WRITERS)
def test_target_kinds(tmp_path, request, writer, case):
    (tmp_path / "a").mkdir()
    (tmp_path / "d").mkdir()
    assert os.getcwd() == str(tmp_path)  # where the relative links would lead astray
    case(tmp_path, lambda path: WRITERS[writer](request, path))
