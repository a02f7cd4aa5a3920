# Sphinx configuration of velmorand's documentation (built by scripts/docs with warnings as
# errors). The API reference lists every public name of velmorand.__all__ and
# velmorand.plot.__all__, so functions added to the package appear without editing these
# pages; the gallery runs its examples at build time, skipping those whose functions this
# build does not have.

from __future__ import annotations

import inspect
import pathlib
import re
import sys

import velmorand
import velmorand.plot

HERE = pathlib.Path(__file__).resolve().parent

project = "velmorand"
author = "the velmorand developers"
copyright = "the velmorand developers"
release = velmorand.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
]

exclude_patterns = ["_build", "examples/README.rst", "sg_execution_times.rst"]
html_theme = "pydata_sphinx_theme"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2}
html_title = f"velmorand {release}"
html_static_path = ["_static"]
html_css_files = ["velmorand.css"]
templates_path = ["_templates"]
# Pages without sub-pages get no left sidebar: it would hold only its heading ("Section
# Navigation") and take a third of the width from the code blocks. The gallery and the API
# reference keep theirs, which list their pages.
html_sidebars = {
    page: [] for page in ("index", "install", "quickstart", "migration", "reproducibility", "cli")
}

autosummary_generate = True
autodoc_typehints = "none"  # numpydoc's Parameters sections already give the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False


# ---------------------------------------------------------------------------------------------
# The API lists, written before Sphinx reads the sources.


def _groups(module) -> dict[str, list[str]]:
    groups: dict[str, list[str]] = {"Functions": [], "Classes": [], "Exceptions": [], "Constants": []}
    for name in sorted(module.__all__, key=str.lower):
        if name.startswith("_"):
            continue
        obj = getattr(module, name)
        if inspect.isclass(obj) and issubclass(obj, BaseException):
            groups["Exceptions"].append(name)
        elif inspect.isclass(obj):
            groups["Classes"].append(name)
        elif callable(obj):
            groups["Functions"].append(name)
        else:
            groups["Constants"].append(name)
    return groups


def _attribute_doc(name: str) -> str:
    # A constant is documented by the "#:" comment where it is defined, in one of the modules.
    from sphinx.errors import PycodeError
    from sphinx.pycode import ModuleAnalyzer

    for module_name in sorted(m for m in sys.modules if m == "velmorand" or m.startswith("velmorand.")):
        try:
            docs = ModuleAnalyzer.for_module(module_name).find_attr_docs()
        except PycodeError:  # a compiled module has no source to analyse
            continue
        if ("", name) in docs:
            return " ".join(line.strip() for line in docs[("", name)] if line.strip())
    return ""


def _api_list(module) -> list[str]:
    lines = [f".. currentmodule:: {module.__name__}", ""]
    for title, names in _groups(module).items():
        if not names:
            continue
        lines += [title, "~" * len(title), ""]
        if title == "Constants":
            for name in names:
                lines += [f".. py:data:: {name}", f"   :value: {getattr(module, name)!r}", ""]
                lines += [f"   {_attribute_doc(name)}", ""]
            continue
        lines += [".. autosummary::", "   :toctree: generated", "   :nosignatures:", ""]
        lines += [f"   {name}" for name in names] + [""]
    return lines


# api.rst is written here (and not kept in git) so that autosummary, which reads the sources
# before they are parsed, finds every name.
_API_HEAD = """API reference
=============

Everything below is public: the names in ``velmorand.__all__`` and ``velmorand.plot.__all__``.
The compiled modules ``_velmorand`` (the bare engine, whose outputs never change) and
``velmorand._core`` are reached through these functions.

``velmorand``
-------------

"""
_PLOT_HEAD = """
``velmorand.plot``
------------------

.. automodule:: velmorand.plot
   :no-members:

"""


def _write_api_page(path: pathlib.Path) -> None:
    text = _API_HEAD + "\n".join(_api_list(velmorand)) + _PLOT_HEAD + "\n".join(_api_list(velmorand.plot))
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


_write_api_page(HERE / "api.rst")


# ---------------------------------------------------------------------------------------------
# The gallery. An example whose docstring holds the comment ".. requires: NAME, ..." runs only
# when velmorand has every NAME; otherwise it is left out of this build.


def _missing_examples() -> list[str]:
    missing = []
    for path in sorted((HERE / "examples").glob("plot_*.py")):
        match = re.search(r"^\.\. requires:(.*)$", path.read_text(), re.MULTILINE)
        needed = [n.strip() for n in match[1].split(",")] if match else []
        if not all(hasattr(velmorand, name) for name in needed):
            missing.append(path.name)
    return missing


skipped_examples = _missing_examples()
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": "|".join(re.escape(n) for n in skipped_examples) or r"^$",
    "abort_on_example_error": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "write_computation_times": False,
    # Only what an example prints is shown under it, not the repr of a block's last
    # expression (ax.set_title's Text(...), fig.colorbar's Colorbar).
    "capture_repr": (),
}


# ---------------------------------------------------------------------------------------------
# Text that docutils would turn into links to nowhere: a Dask address such as tcp://host:port
# in the command line's help reads as a URI. Only web and mail addresses stay links.

_LINK_SCHEMES = ("http://", "https://", "mailto:", "ftp://")


def _unlink_addresses(app, doctree) -> None:
    from docutils import nodes

    for ref in list(doctree.findall(nodes.reference)):
        uri = ref.get("refuri", "")
        if "://" in uri and not uri.startswith(_LINK_SCHEMES) and ref.astext() == uri:
            ref.replace_self(nodes.literal(uri, uri))


def setup(app) -> None:
    app.connect("doctree-read", _unlink_addresses)
