"""The set-up's chart-font stand-ins: a renamed copy carries exactly the family
name the chart style asks for, keeps its style, and says it is a stand-in."""
import importlib.util
from pathlib import Path

import pytest
from matplotlib import font_manager, ft2font

TOOL = Path(__file__).resolve().parent.parent / "tools" / "standin-fonts.py"


@pytest.fixture(scope="module")
def tool():
    spec = importlib.util.spec_from_file_location("standin_fonts", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("family, source, style, weight", [
    ("Times New Roman", "Liberation Serif", "Bold", 700),
    ("SimHei", "Noto Sans CJK SC", "Regular", 400),  # one face of a font collection
])
def test_renamed_copy_is_found_under_the_new_family(tool, tmp_path, family, source, style, weight):
    sources = tool.find_sources(font_manager.fontManager, {(source, style)})
    if (source, style) not in sources:
        pytest.skip(f"{source} {style} is not installed here")
    path = tool.write_standin(sources[(source, style)], family, style, tmp_path)
    assert path.parent == tmp_path and [p.name for p in tmp_path.iterdir()] == [path.name]
    prop = font_manager.ttfFontProperty(ft2font.FT2Font(str(path)))
    assert (prop.name, prop.weight, prop.style) == (family, weight, "normal")
    font = tool.TTFont(path)
    assert tool.name_of(font, 10).startswith(f"Stand-in for {family}: {source} {style}")
    assert (ord("地") in font.getBestCmap()) == source.startswith("Noto")
