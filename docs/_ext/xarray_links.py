"""Links for xarray names, which have no installed inventory (Debian's python-xarray-doc is
empty): a reference to ``xarray.X`` that nothing else resolved goes to xarray's page for X."""

from docutils import nodes

XARRAY_API = "https://docs.xarray.dev/en/stable/generated/{}.html"


def resolve(app, env, node, contnode):
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not target.startswith("xarray."):
        return None
    reference = nodes.reference("", "", internal=False, refuri=XARRAY_API.format(target),
                                reftitle=f"(in xarray) {target}")
    reference += contnode
    return reference


def setup(app):
    app.connect("missing-reference", resolve)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
