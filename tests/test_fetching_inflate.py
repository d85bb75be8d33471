"""The native inflater of gzip day records against Python's gzip.decompress:
hand-made deflate streams with the odd and broken blocks an encoder never
writes, and random records (levels 1-9, several members, truncated, flipped
bits). Each record goes through DataFetcher.fetch_data and must give Python's
text or Python's error (type and text), except the malformed streams that
libdeflate reads and zlib refuses (LENIENT): those give the text their
trailer's CRC and length belong to."""
import gzip
import random
import sqlite3
import struct
import zlib

import pytest

import standin
from standin import DataTable

from quorvel.fetching import DataFetcher

NULL_DAY = ("NULL " * 1440)[:-1]

# ---------------------------------------------------------------- hand-made deflate streams

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
               163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
             3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]
CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    def __init__(self):
        self.acc = self.n = 0
        self.out = bytearray()

    def put(self, value, count):          # least significant bit first
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 255)
            self.acc >>= 8
            self.n -= 8

    def code(self, code):                 # a Huffman code (value, length), most significant bit first
        value, length = code
        for i in reversed(range(length)):
            self.put((value >> i) & 1, 1)

    def align(self):
        if self.n:
            self.put(0, 8 - self.n)


def canonical(lengths):
    """{symbol: (code, length)} of the canonical code with these lengths."""
    codes, code, prev = {}, 0, 0
    for sym, length in sorted(((s, n) for s, n in enumerate(lengths) if n), key=lambda p: (p[1], p[0])):
        code <<= length - prev
        codes[sym], code, prev = (code, length), code + 1, length
    return codes


def length_items(lengths):
    """The code-length items of a list of lengths: zero runs as 17/18, the rest one by one."""
    items, i = [], 0
    while i < len(lengths):
        run = 1
        while lengths[i] == 0 and i + run < len(lengths) and lengths[i + run] == 0 and run < 138:
            run += 1
        if run >= 11:
            items.append((18, run))
        elif run >= 3:
            items.append((17, run))
        else:
            items.append(lengths[i])
            run = 1
        i += run
    return items


def write_tokens(bits, tokens, lit, dist):
    """Literal bytes (int) and matches ((length, distance)) with the codes given."""
    for t in tokens:
        if isinstance(t, int):
            bits.code(lit[t])
            continue
        length, distance = t
        i = max(k for k, base in enumerate(LENGTH_BASE) if base <= length)
        bits.code(lit[257 + i])
        bits.put(length - LENGTH_BASE[i], LENGTH_EXTRA[i])
        j = max(k for k, base in enumerate(DIST_BASE) if base <= distance)
        bits.code(dist[j])
        bits.put(distance - DIST_BASE[j], DIST_EXTRA[j])


def dynamic_block(bits, lit_lengths, dist_lengths, tokens, *, final=True, items=None, end=True):
    """A block with its own codes; `items` replaces the code-length items
    (ints, or (16|17|18, repeat) pairs) that describe them."""
    if items is None:
        items = length_items(list(lit_lengths) + list(dist_lengths))
    used = sorted({i if isinstance(i, int) else i[0] for i in items})
    size = 2
    while size < len(used):
        size *= 2
    cl_lengths = [0] * 19
    for s in used + [s for s in range(19) if s not in used][:size - len(used)]:
        cl_lengths[s] = size.bit_length() - 1         # a complete code of equal lengths
    cl = canonical(cl_lengths)
    ncl = max(4, max(k for k, s in enumerate(CL_ORDER) if cl_lengths[s]) + 1)
    bits.put(int(final), 1)
    bits.put(2, 2)
    bits.put(len(lit_lengths) - 257, 5)
    bits.put(len(dist_lengths) - 1, 5)
    bits.put(ncl - 4, 4)
    for s in CL_ORDER[:ncl]:
        bits.put(cl_lengths[s], 3)
    for item in items:
        sym, repeat = (item, 0) if isinstance(item, int) else item
        bits.code(cl[sym])
        extra = {16: (3, 2), 17: (3, 3), 18: (11, 7)}.get(sym)
        if extra:
            bits.put(repeat - extra[0], extra[1])
    lit = canonical(lit_lengths)
    write_tokens(bits, tokens, lit, canonical(dist_lengths))
    if end:
        bits.code(lit[256])


FIXED_LIT = canonical([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8)
FIXED_DIST = canonical([5] * 32)


def fixed_block(bits, tokens, *, final=True, end=True):
    bits.put(int(final), 1)
    bits.put(1, 2)
    write_tokens(bits, tokens, FIXED_LIT, FIXED_DIST)
    if end:
        bits.code(FIXED_LIT[256])


def fixed_distance_code(bits, code):
    """A final fixed block: "1", then a match of 3 whose distance code is `code`."""
    bits.put(1, 1)
    bits.put(1, 2)
    bits.code(FIXED_LIT[ord("1")])
    bits.code(FIXED_LIT[257])
    bits.code((code, 5))
    bits.code(FIXED_LIT[256])


def raw_match(bits, lit, dist, length_code, distance_code, distance_extra=0, extra_bits=0):
    """A match written with the codes given, whatever they are (no length
    extra bits; `extra_bits` bits of distance extra), then end-of-block."""
    bits.code(lit[length_code])
    bits.code(dist[distance_code])
    bits.put(distance_extra, extra_bits)
    bits.code(lit[256])


def stored_block(bits, data, *, final=True, nlen=None):
    bits.put(int(final), 1)
    bits.put(0, 2)
    bits.align()
    bits.put(len(data), 16)
    bits.put((~len(data) & 0xFFFF) if nlen is None else nlen, 16)
    for b in data:
        bits.put(b, 8)


def expand(tokens):
    out = bytearray()
    for t in tokens:
        if isinstance(t, int):
            out.append(t)
        else:
            for _ in range(t[0]):
                out.append(out[-t[1]] if t[1] <= len(out) else 0)
    return bytes(out)


def record(*blocks, payload=None, tokens=()):
    """A gzip member of the blocks written in order (each a function of the
    bit writer); its trailer is that of `payload`, else of the tokens."""
    bits = Bits()
    for block in blocks:
        block(bits)
    bits.align()
    payload = expand(tokens) if payload is None else payload
    return (b"\x1f\x8b\x08\x00\0\0\0\0\0\xff" + bytes(bits.out)
            + struct.pack("<II", zlib.crc32(payload), len(payload) & 0xFFFFFFFF))


def lit_code(**changes):
    """Literal/length lengths of a complete code: 16 value characters and 8
    length codes of 5 bits, end-of-block of 2; `changes` by symbol name."""
    lengths = [0] * 265
    for s in b"0123456789 .NULA":
        lengths[s] = 5
    lengths[256] = 2
    lengths[257:265] = [5] * 8
    for name, value in changes.items():
        lengths[{"eob": 256, "one": ord("1")}[name]] = value
    return lengths


DIST = [3] * 8
TOKENS = list(b"1.5 NULL 3 ") + [(4, 5), (3, 11)] + list(b"NULLALL")
ITEMS = length_items(lit_code() + DIST)


def dyn(tokens=TOKENS, lit=None, dist=DIST, **kw):
    return record(lambda b: dynamic_block(b, lit or lit_code(), dist, tokens, **kw), tokens=tokens)


CRAFTED = {
    "dynamic codes": dyn(),
    "match across blocks": record(lambda b: dynamic_block(b, lit_code(), DIST, list(b"12 NULL"), final=False),
                                  lambda b: dynamic_block(b, lit_code(), DIST, [(7, 7), (4, 3)]),
                                  tokens=list(b"12 NULL") + [(7, 7), (4, 3)]),
    "stored then fixed": record(lambda b: stored_block(b, b"1 2", final=False),
                                lambda b: fixed_block(b, list(b" 3") + [(3, 2)]), payload=b"1 2 3 3 "),
    "empty stored block": record(lambda b: stored_block(b, b""), payload=b""),
    "one distance code": dyn(dist=[1], tokens=list(b"12") + [(3, 1)]),
    "incomplete distance code": dyn(dist=[2, 2], tokens=list(b"12") + [(3, 1)]),
    "no distance codes": dyn(dist=[0], tokens=list(b"12 3")),
    "repeat with nothing before": dyn(items=[(16, 3)] + ITEMS),
    "over-subscribed literal code": dyn(lit=lit_code(one=4)),
    "incomplete literal code": dyn(lit=lit_code(eob=3)),
    "no end-of-block code": dyn(lit=lit_code(eob=0), tokens=list(b"1 2"), end=False),
    "distance before the start": dyn(tokens=[(3, 1)] + list(b"1")),
    "distance past the output": dyn(tokens=list(b"12") + [(3, 9)]),
    "reserved block type": record(lambda b: (b.put(1, 1), b.put(3, 2), b.put(0, 16)), payload=b""),
    "stored length mismatch": record(lambda b: stored_block(b, b"1 2", nlen=5), payload=b"1 2"),
    "fixed literal code 286": record(lambda b: fixed_block(b, list(b"1") + [286]), payload=b"1"),
    "fixed distance code 30": record(lambda b: fixed_distance_code(b, 30), payload=b"1111"),
    "stream ends inside a block": record(lambda b: fixed_block(b, list(b"1 2"), end=False), payload=b"1 2"),
    "last block not final": record(lambda b: fixed_block(b, list(b"1 2"), final=False), payload=b"1 2"),
}


def lenient(*blocks, tokens=TOKENS):
    """A record of the blocks and the text libdeflate reads from it (the
    trailer is that text's)."""
    return record(*blocks, tokens=tokens), expand(tokens).decode()


def lit_code_286_287():
    """lit_code() with 288 lengths, its last two length codes moved to 286 and 287."""
    lengths = lit_code() + [0] * 23
    lengths[263:265] = [0, 0]
    lengths[286:288] = [5, 5]
    return lengths


DIST_30_31 = [3] * 6 + [0] * 24 + [3, 3]      # DIST with its last two codes moved to 30 and 31
# Text enough for a match 24577 bytes back, the nearest that distance codes 30 and 31 reach, read as 29.
FAR = " ".join(f"{i * 0.25:.2f}" for i in range(4000)).encode()
FAR_BACK = 24577 + 20


def far_match(bits, block, lit, dist, code):
    """FAR stored, then a block (its header written by `block`) with one match of 3
    whose distance code `code` carries 13 extra bits of 20."""
    stored_block(bits, FAR, final=False)
    block(bits)
    raw_match(bits, lit, dist, 257, code, 20, 13)


def single_eob_code(bits):
    """A final block whose literal/length code is end-of-block alone, coded by a
    1 bit (the one-bit code's unused codeword)."""
    dynamic_block(bits, [0] * 256 + [1], [0], [], end=False)
    bits.put(1, 1)


# Streams that libdeflate reads and zlib, and so Python, refuses with
# zlib.error; the record's CRC and length are those of the text libdeflate
# reads. Each value: the record and that text.
LENIENT = {
    # code-length tables
    "repeat past the lengths": lenient(lambda b: dynamic_block(b, lit_code(), DIST, TOKENS,
                                                               items=ITEMS[:-1] + [(16, 3)])),
    "zero run past the lengths": lenient(lambda b: dynamic_block(b, lit_code(), DIST + [0] * 11, TOKENS,
                                                                 items=ITEMS + [(18, 12)])),
    "too many literal codes": lenient(lambda b: dynamic_block(b, lit_code() + [0] * 22, DIST, TOKENS)),
    "too many distance codes": lenient(lambda b: dynamic_block(b, lit_code(), DIST + [0] * 23, TOKENS)),
    # length codes 286 and 287 read as 285 (258), distance codes 30 and 31 as 29
    **{f"fixed length code {code}": lenient(
        lambda b, code=code: (fixed_block(b, list(b"1"), end=False), raw_match(b, FIXED_LIT, FIXED_DIST, code, 0)),
        tokens=list(b"1") + [(258, 1)]) for code in (286, 287)},
    **{f"fixed distance code {code} far back": lenient(
        lambda b, code=code: far_match(b, lambda b: fixed_block(b, [], end=False), FIXED_LIT, FIXED_DIST, code),
        tokens=list(FAR) + [(3, FAR_BACK)]) for code in (30, 31)},
    **{f"too many literal codes, {code} used": lenient(
        lambda b, code=code: (dynamic_block(b, lit_code_286_287(), DIST, TOKENS, end=False),
                              raw_match(b, canonical(lit_code_286_287()), canonical(DIST), code, 0)),
        tokens=TOKENS + [(258, 1)]) for code in (286, 287)},
    **{f"too many distance codes, {code} used": lenient(
        lambda b, code=code: far_match(b, lambda b: dynamic_block(b, lit_code(), DIST_30_31, [], end=False),
                                       canonical(lit_code()), canonical(DIST_30_31), code),
        tokens=list(FAR) + [(3, FAR_BACK)]) for code in (30, 31)},
    # a code of one codeword of one bit, met as its unused codeword
    "one-codeword literal code read by a 1 bit": lenient(lambda b: fixed_block(b, TOKENS, final=False),
                                                        single_eob_code),
    "one-codeword distance code read by a 1 bit": lenient(
        lambda b: (dynamic_block(b, lit_code(), [1], list(b"1 2"), end=False),
                   raw_match(b, canonical(lit_code()), {0: (1, 1)}, 257, 0)),
        tokens=list(b"1 2") + [(3, 1)]),
    # a match in a block without distance codes: one bit, either, read as distance code 0
    **{f"match without distance codes, bit {bit}": lenient(
        lambda b, bit=bit: (dynamic_block(b, lit_code(), [0], list(b"1 2"), end=False),
                            raw_match(b, canonical(lit_code()), {0: (bit, 1)}, 257, 0)),
        tokens=list(b"1 2") + [(3, 1)]) for bit in (0, 1)},
}

# ---------------------------------------------------------------- random records

def values(rnd):
    words = [rnd.choice(["NULL", f"{rnd.uniform(-50, 900):.4f}", "12.5"]) for _ in range(rnd.randint(0, 6000))]
    if rnd.random() < 0.2:
        words.insert(rnd.randint(0, len(words)), "NULLALL")
    if rnd.random() < 0.1:
        words.append("备注")
    return " ".join(words).encode()


def random_record(rnd, kind):
    blob = b"".join(gzip.compress(values(rnd), compresslevel=rnd.randint(1, 9))
                    + b"\0" * rnd.choice([0, 0, 3]) for _ in range(rnd.choice([1, 1, 2, 3])))
    if kind == "truncated":
        blob = blob[:rnd.randrange(len(blob))]
    elif kind == "flipped bits":
        data = bytearray(blob)
        for _ in range(rnd.randint(1, 3)):
            data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
        blob = bytes(data)
    return blob


RANDOM = {f"{kind} {seed}": random_record(random.Random(f"{kind}{seed}"), kind)
          for kind in ("good", "truncated", "flipped bits") for seed in range(25)}

# ---------------------------------------------------------------- the fetch


@pytest.fixture(scope="module")
def one_record_db(tmp_path_factory):
    """A stand-in file whose station 37008 has one minute record, set per case."""
    return standin.build_database(tmp_path_factory.mktemp("inflate") / "inflate.db", days=1, nullall_day=None,
                                  log_methods=(), tables=[DataTable("DYU", "01", "411")])


def python_result(blob):
    try:
        return gzip.decompress(blob).decode().replace("NULLALL", NULL_DAY)
    except Exception as exc:
        return exc


def fetched(path, blob):
    db = sqlite3.connect(path)
    db.execute("UPDATE QZ_411_DYU_01 SET OBSVALUE = ? WHERE STATIONID = '37008'", (blob,))
    db.commit()
    db.close()
    with standin.connect(path) as conn:
        try:
            got = DataFetcher.fetch_data(conn, "20240101", "20240101", "水位", "全部", "分钟值", "预处理库",
                                         gzip_flag=True, my_split_lines=False)
        except Exception as exc:
            return exc
    return got[got.STATIONID == "37008"].OBSVALUE.item()


def assert_same(got, want):
    if isinstance(want, Exception):
        assert (type(got), str(got)) == (type(want), str(want))
    else:
        assert got == want


CASES = {**CRAFTED, **RANDOM,
         **{name: pytest.param(blob, marks=pytest.mark.xfail(strict=True, reason="accepted by libdeflate"))
            for name, (blob, _) in LENIENT.items()}}


@pytest.mark.parametrize("blob", CASES.values(), ids=CASES.keys())
def test_native_inflate_gives_what_python_gives(one_record_db, blob):
    assert_same(fetched(one_record_db, blob), python_result(blob))


@pytest.mark.parametrize("blob, text", LENIENT.values(), ids=LENIENT.keys())
def test_streams_only_libdeflate_reads_give_the_text_their_trailer_names(one_record_db, blob, text):
    """Python refuses them with zlib.error; the fetch returns the text that
    libdeflate reads, whose CRC and length the record carries."""
    with pytest.raises(zlib.error):
        gzip.decompress(blob)
    assert fetched(one_record_db, blob) == text.replace("NULLALL", NULL_DAY)


def test_records_python_accepts_never_leave_the_native_path(one_record_db, monkeypatch):
    """Good records, with several members and zero bytes between them, are
    decompressed natively: Python's reader is never asked."""
    asked = []
    real = gzip._read_gzip_header
    monkeypatch.setattr(gzip, "_read_gzip_header", lambda fp: asked.append(1) or real(fp))
    good = [blob for blob in [*CRAFTED.values(), *RANDOM.values()]
            if not isinstance(python_result(blob), Exception)]
    for blob in good:
        want = gzip.decompress(blob).decode().replace("NULLALL", NULL_DAY)
        asked.clear()
        assert fetched(one_record_db, blob) == want
        assert asked == []
