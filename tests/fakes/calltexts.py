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


def descriptor_error(cls_name, method, self):
    """The TypeError text of a method descriptor of the class `cls_name`
    ("Kovrin") called through the class with `self`, not an instance of it,
    in the words of the running interpreter (which names self's type)."""
    try:
        str.upper(self)
    except TypeError as e:
        return str(e).replace("'upper' for 'str'", f"'{method}' for '{cls_name}'", 1)
    raise AssertionError(f"{self!r} passed as a str")


def type_name(obj):
    """The name the interpreter gives the type of `obj` in its texts (the C
    type's name: "object", "quvo.core.limiter.Limiter")."""
    return descriptor_error("str", "upper", obj).rsplit("'", 2)[1]  # the last name quoted
