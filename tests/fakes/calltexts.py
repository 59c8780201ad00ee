"""The text the running interpreter gives for a wrong call of a function
written in Python, so tests of argument errors hold on every version."""


def python_call_error(qualname, params, *args, **kwargs):
    """The TypeError text of calling a Python function `qualname`
    ("Holvane.__init__", "login") whose parameters are `params`
    ("self, host, port, alive=None") with these arguments (`self` included
    where the function has it)."""
    *outer, name = qualname.split(".")
    source, indent = "", ""
    for cls in outer:
        source += f"{indent}class {cls}:\n"
        indent += "    "
    source += f"{indent}def {name}({params}):\n{indent}    pass\n"
    namespace = {}
    exec(source, namespace)
    func = namespace[(outer or [name])[0]]
    for attr in (outer + [name])[1:]:
        func = getattr(func, attr)
    try:
        func(*args, **kwargs)
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{qualname}({params}) accepted the call")
