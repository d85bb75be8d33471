"""Set-up step: stand-ins for the chart fonts this machine lacks.

The chart style names the families STSong, SimSun, DengXian, Times New Roman
and SimHei, and Matplotlib matches family names exactly: where they are absent
every Chinese title is drawn as empty boxes. For each of them that no installed
font provides, this writes a renamed copy of a free font (Debian's
fonts-noto-cjk and fonts-liberation) that carries exactly that family name,
into a folder marked as stand-ins:

    STSong, SimSun, DengXian  <- Noto Serif CJK SC
    SimHei                    <- Noto Sans CJK SC
    Times New Roman           <- Liberation Serif (regular, bold, italic, bold italic)

The folder is /usr/local/share/fonts/quorvel-standin when the set-up may write
there, else ~/.local/share/fonts/quorvel-standin. A family that is really
installed is left alone (a stand-in of ours for it is removed, so the real one
is used). Matplotlib's font list is then rebuilt so the next process sees the
fonts. Running it again changes nothing and only reads the font list.

    python tools/standin-fonts.py [--record FILE]

--record writes the stand-in folder's path into FILE (the test suite reads it
to find stand-ins in a user folder while its HOME points elsewhere).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib
from fontTools.ttLib import TTCollection, TTFont
from matplotlib import font_manager

FOLDER_NAME = "quorvel-standin"
SYSTEM_FOLDER = Path("/usr/local/share/fonts") / FOLDER_NAME
USER_FOLDER = Path.home() / ".local" / "share" / "fonts" / FOLDER_NAME

CJK_SERIF = "Noto Serif CJK SC"
CJK_SANS = "Noto Sans CJK SC"
LATIN_SERIF = "Liberation Serif"
# family -> (source family, the source's styles to copy)
FAMILIES = {
    "STSong": (CJK_SERIF, ["Regular"]),
    "SimSun": (CJK_SERIF, ["Regular"]),
    "DengXian": (CJK_SERIF, ["Regular"]),
    "Times New Roman": (LATIN_SERIF, ["Regular", "Bold", "Italic", "Bold Italic"]),
    "SimHei": (CJK_SANS, ["Regular"]),
}
# Name-table ids rewritten for the new family: family, unique id, full name,
# PostScript name, typographic family, WWS family.
FAMILY_IDS = (1, 3, 4, 6, 16, 21)
DESCRIPTION_ID = 10


def say(text):
    print(f"standin-fonts: {text}")


def font_list_path():
    return Path(matplotlib.get_cachedir(), f"fontlist-v{font_manager.FontManager.__version__}.json")


def rebuild_font_list():
    fm = font_manager.FontManager()
    font_manager.json_dump(fm, font_list_path())
    return fm


def is_ours(path):
    return FOLDER_NAME in Path(path).parts


def installed_families(fm):
    """Families that Matplotlib finds in fonts that are not our stand-ins."""
    return {f.name for f in fm.ttflist if not is_ours(f.fname)}


def name_of(font, name_id):
    record = font["name"].getName(name_id, 3, 1, 0x409) or font["name"].getName(name_id, 1, 0, 0)
    return record.toUnicode() if record else None


def find_sources(fm, wanted):
    """(path, index in a collection or None) of each wanted (family, style),
    looked up among the machine's font files by their own name tables."""
    found = {}
    paths = sorted({f.fname for f in fm.ttflist if not is_ours(f.fname)}
                   | set(font_manager.findSystemFonts()))
    for path in paths:
        base = os.path.basename(path).replace(" ", "").lower()
        if not any(base.startswith(f.replace(" ", "").lower()[:8]) for f, _ in wanted):
            continue  # cheap filter: Noto..., Liberation...
        try:
            if path.lower().endswith(".ttc"):
                fonts = [(i, f) for i, f in enumerate(TTCollection(path, lazy=True).fonts)]
            else:
                fonts = [(None, TTFont(path, lazy=True))]
        except Exception:  # an unreadable file is simply no source
            continue
        for index, font in fonts:
            family = name_of(font, 16) or name_of(font, 1)
            style = name_of(font, 17) or name_of(font, 2)
            if (family, style) in wanted:
                found.setdefault((family, style), (path, index))
    return found


def write_standin(source, family, style, folder):
    """A copy of `source` renamed to `family`, written atomically; returns its path."""
    path, index = source
    font = TTFont(path, fontNumber=index if index is not None else -1, lazy=True)
    regular = style == "Regular"
    postscript = family.replace(" ", "") + ("" if regular else "-" + style.replace(" ", ""))
    values = {1: family, 3: f"{postscript};{FOLDER_NAME}", 4: family if regular else f"{family} {style}",
              6: postscript, 16: family, 21: family}
    source_family = name_of(font, 16) or name_of(font, 1)
    for record in font["name"].names:
        if record.nameID in values:
            record.string = values[record.nameID]
    # Typographic and WWS subfamilies of the source would only restate the style.
    font["name"].removeNames(nameID=17)
    font["name"].removeNames(nameID=22)
    font["name"].setName(f"Stand-in for {family}: {source_family} {style}, renamed by the quorvel set-up",
                         DESCRIPTION_ID, 3, 1, 0x409)
    suffix = ".otf" if "CFF " in font else ".ttf"
    target = folder / (postscript + suffix)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + postscript, suffix=".tmp")
    os.close(fd)
    try:
        font.save(tmp)
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return target


def standin_files(folder, family):
    stem = family.replace(" ", "")
    return [p for p in folder.glob(stem + "*") if p.suffix in (".otf", ".ttf")
            and (p.stem == stem or p.stem.startswith(stem + "-"))] if folder.is_dir() else []


def choose_folder():
    try:
        SYSTEM_FOLDER.mkdir(parents=True, exist_ok=True)
        if os.access(SYSTEM_FOLDER, os.W_OK):
            return SYSTEM_FOLDER
    except OSError:
        pass
    USER_FOLDER.mkdir(parents=True, exist_ok=True)
    return USER_FOLDER


def main():
    parser = argparse.ArgumentParser(description="Stand-ins for the chart fonts this machine lacks.")
    parser.add_argument("--record", help="write the stand-in folder's path into this file")
    args = parser.parse_args()

    fm = font_manager.fontManager
    # A font list made before fonts were installed does not know them.
    if set(font_manager.findSystemFonts()) - {f.fname for f in fm.ttflist}:
        fm = rebuild_font_list()
    real = installed_families(fm)

    changed = False
    folders = [SYSTEM_FOLDER, USER_FOLDER]
    # A family the machine really has wins: drop our stand-in for it.
    for family in FAMILIES:
        if family in real:
            for folder in folders:
                for path in standin_files(folder, family):
                    path.unlink()
                    changed = True
                    say(f"{family} is installed: removed the stand-in {path}")

    missing = [f for f in FAMILIES if f not in real
               and not any(len(standin_files(folder, f)) == len(FAMILIES[f][1]) for folder in folders)]
    folder = None
    if missing:
        wanted = {(FAMILIES[f][0], style) for f in missing for style in FAMILIES[f][1]}
        sources = find_sources(fm, wanted)
        folder = choose_folder()
        readme = folder / "README"
        if not readme.exists():
            readme.write_text("Stand-ins written by the quorvel set-up (tools/standin-fonts.py): free fonts renamed "
                              "to the families its chart style names. Not the real fonts; delete at will.\n")
        for family in missing:
            source_family, styles = FAMILIES[family]
            absent = [s for s in styles if (source_family, s) not in sources]
            if absent:
                say(f"no {source_family} font found for {family} (install fonts-noto-cjk and fonts-liberation); "
                    "charts fall back to other fonts")
                continue
            for style in styles:
                path = write_standin(sources[(source_family, style)], family, style, folder)
                say(f"{family} {style}: {path} (from {source_family})")
            changed = True

    if changed:
        if shutil.which("fc-cache"):
            subprocess.run(["fc-cache", "-f"] + [str(f) for f in folders if f.is_dir()], check=False)
        fm = rebuild_font_list()
    if args.record:
        present = [f for f in folders if any(standin_files(f, family) for family in FAMILIES)]
        Path(args.record).parent.mkdir(parents=True, exist_ok=True)
        Path(args.record).write_text("".join(f"{f}\n" for f in present))
    visible = {f.name for f in fm.ttflist}
    lacking = [f for f in FAMILIES if f not in visible]
    if lacking:
        say("charts will fall back for: " + ", ".join(lacking))
    elif changed:
        say("chart fonts ready")
    return 0


if __name__ == "__main__":
    sys.exit(main())
