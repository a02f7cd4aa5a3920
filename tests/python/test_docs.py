"""The built documentation (scripts/docs builds it, then runs these): a page for every public
name, the command line's options as its parser has them, and a gallery whose figures were
drawn by running its examples."""

import html as html_text
import pathlib
import re

import pytest

import velmorand
import velmorand.plot
from velmorand.cli import build_parser

pytestmark = pytest.mark.docs

HTML = pathlib.Path(__file__).resolve().parents[2] / "docs" / "_build" / "html"


@pytest.fixture(scope="module")
def html():
    if not (HTML / "index.html").is_file():
        pytest.fail(f"no documentation in {HTML}: run `bash scripts/docs`")
    return HTML


def _page(html, *parts):
    return (html.joinpath(*parts)).read_text(encoding="utf-8")


@pytest.mark.parametrize(
    ("module", "prefix"), [(velmorand, "velmorand."), (velmorand.plot, "velmorand.plot.")]
)
def test_every_public_name_is_documented(html, module, prefix):
    api = _page(html, "api.html")
    for name in module.__all__:
        if name.startswith("_"):
            continue
        obj = getattr(module, name)
        if callable(obj):
            page = html / "generated" / f"{prefix}{name}.html"
            assert page.is_file(), f"no page for {prefix}{name}"
            # Sphinx writes apostrophes as typographic ones, some as character references.
            text = html_text.unescape(page.read_text(encoding="utf-8")).replace("\u2019", "'")
            # The docstring's first line is on the page, rendered by numpydoc.
            first = (obj.__doc__ or "").strip().splitlines()[0]
            words = re.sub(r"[`:*]|\bfunc\b", " ", first).split()[:4]
            assert all(w.strip(".,()") in text for w in words), (name, words)
        else:
            assert f'id="{prefix}{name}"' in api, f"{prefix}{name} is not on the API page"


def test_the_numpydoc_sections_are_rendered(html):
    text = _page(html, "generated", "velmorand.cqt.html")
    for section in ("Parameters", "Returns", "Raises", "Examples"):
        assert section in text
    assert "hop_length" in text and "complex64" in text


def test_the_command_line_page_has_every_option(html):
    text = _page(html, "cli.html")
    parser = build_parser()
    subparsers = [a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction"][0]
    for name, sub in subparsers.choices.items():
        assert name in text
        for action in sub._actions:
            for option in action.option_strings:
                assert option in text, f"{name} {option}"


# Each example that must run in this build, and a line of output that shows it computed what
# it claims.
_EXAMPLES = {
    "plot_cqt": "(84, 130) complex64",
    "plot_chroma": "C ['C', 'E', 'G']",
    "plot_stream": "identical to the whole call: True",
    "plot_tuning": "estimated tuning: +0.30",
    "plot_cens": "unit Euclidean norm: True",
}


def test_the_gallery_ran_its_examples(html):
    gallery = html / "auto_examples"
    for example, output in _EXAMPLES.items():
        page = html_text.unescape((gallery / f"{example}.html").read_text(encoding="utf-8"))
        images = re.findall(r'src="(\.\./_images/sphx_glr_' + example + r'_\d+\.png)"', page)
        assert images, f"{example} drew no figure"
        for src in images:
            png = (gallery / src).resolve()
            assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
            assert png.stat().st_size > 5_000
        # Output printed by an example is shown under it.
        assert output in page, (example, output)
    stream = (gallery / "plot_stream.html").read_text(encoding="utf-8")
    assert "chroma identical to the whole call: True" in stream


def test_examples_of_absent_functions_are_left_out(html):
    index = _page(html, "auto_examples", "index.html")
    for example, needed in (("plot_stream", "CqtStream"), ("plot_inverse", "icqt")):
        present = (html / "auto_examples" / f"{example}.html").is_file()
        assert present == hasattr(velmorand, needed)
        assert (example in index) == present


def test_the_gallery_shows_printed_output_only(html):
    # The repr of a block's last expression (ax.set_title's Text(...), a Colorbar) is noise
    # under a figure; what an example prints is kept (see test_the_gallery_ran_its_examples).
    for page in sorted((html / "auto_examples").glob("plot_*.html")):
        text = html_text.unescape(page.read_text(encoding="utf-8"))
        shown = re.findall(r'class="sphx-glr-script-out[^"]*"><div class="highlight"><pre>(.*?)</pre>', text, re.S)
        for block in shown:
            assert not re.search(r"\bText\(|<matplotlib\.|Colorbar", block), (page.name, block)


def test_a_scheduler_address_is_text_not_a_link(html):
    text = _page(html, "cli.html")
    assert "tcp://host:port" in text
    assert not re.search(r'href="(?!https?:|mailto:|#|[\w./-]+\.html)[a-z]+://', text)


@pytest.mark.parametrize(("page", "has_sidebar"), [
    (("quickstart.html",), False), (("migration.html",), False), (("cli.html",), False),
    (("auto_examples", "plot_cqt.html"), True),
])
def test_only_pages_with_sub_pages_have_a_left_sidebar(html, page, has_sidebar):
    text = _page(html, *page)
    primary = re.search(r'class="bd-sidebar-primary([^"]*)"', text)
    # The theme keeps the element for the small-screen menu, hidden on wide screens.
    assert primary and ("hide-on-wide" not in primary[1]) == has_sidebar
    # Long code names in the page's contents wrap inside the right-hand column.
    assert 'href="_static/velmorand.css' in text or 'href="../_static/velmorand.css' in text
