"""The documentation of wirelet: the guide in Markdown (MyST) and the API
reference that sphinx-autoapi reads from the type stubs, src/wirelet.pyi, so
that the reference and the stubs cannot disagree. make docs builds it into
docs/_build/html with every warning an error, cross-references included."""
import importlib.metadata
import os
import re

project = "wirelet"
author = "the wirelet developers"
copyright = "2026, the wirelet developers"
# The installed package's version: the one wirelet.__version__ gives.
release = version = importlib.metadata.version("wirelet")

extensions = ["myst_parser", "autoapi.extension"]
exclude_patterns = ["_build"]
# Links to a heading of another page, as [Threads](threads.md#the-lock).
myst_heading_anchors = 3

autoapi_type = "python"
autoapi_dirs = ["../src"]
autoapi_file_patterns = ["*.pyi"]
autoapi_root = "api"
autoapi_add_toctree_entry = False
# The private protocols say what fopen_offline() takes; the special members
# are __version__ and the protocols of a Reader (iteration, with).
autoapi_options = ["members", "undoc-members", "private-members", "special-members"]
autoapi_member_order = "bysource"

# Every name of the module resolves; the standard library and typeshed have
# no pages here (intersphinx would fetch them from the network), and their
# builtins and typing names are resolved by Sphinx itself.
nitpick_ignore = [("py:class", name) for name in ("collections.abc.Awaitable", "collections.abc.Callable",
                                                 "collections.abc.Iterator", "CapsuleType", "_typeshed.SupportsWrite",
                                                 "types.TracebackType")]

# Guide pages that work in progress adds: each joins the guide's table of
# contents in index.md, after the page named here, once its file exists and
# unless index.md lists it already. The build stays free of warnings before
# and after the page lands.
LATER_PAGES = {"batches": "reading", "async": "stopping", "free-threading": "threads"}


def list_later_pages(app, docname, source):
    if docname != "index":
        return
    text = source[0]
    for page, after in LATER_PAGES.items():
        listed = re.search(rf"^{re.escape(page)}$", text, re.M)
        if listed or not os.path.exists(os.path.join(app.srcdir, page + ".md")):
            continue
        text = re.sub(rf"^{re.escape(after)}$", f"{after}\n{page}", text, count=1, flags=re.M)
    source[0] = text


def setup(app):
    app.connect("source-read", list_later_pages)


html_theme = "alabaster"
# Room for the table of Threads and signals.
html_theme_options = {"page_width": "1180px"}
html_title = f"wirelet {release}"
