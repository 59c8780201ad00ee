"""Every call from the package's C++ into Python goes through qv/pycall.hpp,
which parks a thread that the ending interpreter ends in the code called:
the sources call Python code through the C API, or make a str of a Python
object through pybind11, nowhere else (but for the version-dependent forms
of those calls in qv/compat.hpp, and the signal check of qv/gil.hpp's wait),
and every translation unit of the package gets that header first (so that
pybind11's call operator is the parked one; tests/test_program_end.py shows
it parked in a call pybind11's own headers make)."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PARKING_HEADER = SRC / "qv" / "pycall.hpp"
# The version-dependent form of the parked vectorcall, which only the
# parking header calls, and the calls it makes.
COMPAT_HEADER = SRC / "qv" / "compat.hpp"
COMPAT_CALLS = {"PyObject_Vectorcall", "PyObject_Call"}
# The one wait that runs signal handlers, unparked: it runs them only on the
# main thread (and from 3.12 perhaps a scheduled collection).
WAIT_HEADER = SRC / "qv" / "gil.hpp"
WAIT_CALLS = {"PyErr_CheckSignals"}

# What runs Python code (or imports a module) and so must park at the call.
# pybind11's import, eval and exec are found however they are spelt (module
# or module_, any namespace alias, a using-directive, template arguments,
# blanks around "::"); its print and repr when qualified.
UNPARKED = re.compile(
    r"\bmodule_?\s*::\s*import\b"
    r"|\b(?:eval|exec|eval_file)\s*(?:<[^;(){}]*>)?\s*\("
    r"|\b\w+\s*::\s*(?:print|repr)\s*\("
    r"|\bPyImport_\w+"
    r"|\b_?PyObject_(?:Call\w*|Vectorcall\w*|FastCall\w*|Str|Repr|ASCII|Format|Print)\b"
    r"|\bPyEval_(?:CallObject|CallFunction|CallMethod|EvalCode)\w*"
    r"|\bPyRun_\w+"
    r"|\bPyObject_Dir\b"
    r"|\bPyErr_(?:WriteUnraisable|Print\w*|Display|Warn\w*)\b"
    r"|\bdiscard_as_unraisable\b"
    r"|\bPyErr_CheckSignals\b"
    r"|\bcall_or_park\b"
    r"|\bcompat\s*::\s*vectorcall\b"
)

STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def code_lines(path):
    """The lines of a source file without its string literals and comments,
    numbered as in the file."""
    text = STRING.sub('""', path.read_text(encoding="utf-8"))
    text = COMMENT.sub(lambda m: "\n" * m.group().count("\n"), text)
    return enumerate(text.splitlines(), 1)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))


# pybind11's str made from a Python object is str() of it (PyObject_Str),
# which runs the object's __str__: `py::str(obj)`, `py::str s(obj)`,
# `py::str s{obj}`, `py::str s = obj`. Made from C++ text it runs nothing, so
# the argument decides: an attribute or item of an object, a handle or
# object made on the spot, or a name whose nearest declaration before it
# has a Python object's type. (A py::str or bytes argument runs nothing.)
STR_MADE = re.compile(r"\b(?:py|pybind11)\s*::\s*str\s*(?:(?P<name>\w+)\s*)?(?P<open>[({]|=(?!=))")
OBJECT_EXPRESSION = re.compile(r"\battr\s*\([^()]*\)$|\]$|\.ptr\s*\(\s*\)$"
                               r"|^(?:(?:py|pybind11)\s*::\s*)?(?:handle|object|reinterpret_\w+)\b")
PYTHON_OBJECT_TYPE = re.compile(r"(?:(?:py|pybind11)\s*::\s*(?:object|handle|int_|float_|bool_|dict"
                                r"|list|tuple|set|args|kwargs|sequence|iterable|iterator|type|module_"
                                r"|function)|PyObject\s*\*)")
DECLARATION = re.compile(r"(?:\bconst\s+)?(?P<type>[A-Za-z_]\w*(?:\s*::\s*\w+)*(?:<[^;(){}]*>)?)\s*"
                         r"(?:\bconst\b\s*)?(?P<ptr>[&*]*)\s*(?:\bconst\b\s*)?(?P<name>[A-Za-z_]\w*)\s*"
                         r"(?=[,)=;{(\[]|:(?!:))")
NOT_TYPES = {"return", "throw", "else", "case", "new", "delete", "goto", "co_return", "co_yield",
             "sizeof", "typename", "using", "namespace", "struct", "class", "enum", "operator",
             "const"}
# `py::str name(type parameter, ...)`: a function returning a str, declared.
PARAMETERS = re.compile(r"(?:const\s+)?[\w:]+(?:<[^;]*>)?(?:\s*[&*]+\s*|\s+)[&*]?\w+\s*(?:,.*)?")


def made_argument(line, start, opening):
    """The text a str is made from: to the matching bracket, or to the end
    of the statement for `= ...`."""
    if opening == "=":
        end = line.find(";", start)
        return line[start:end if end >= 0 else len(line)].strip()
    depth, i = 1, start
    while i < len(line) and depth:
        depth += {"(": 1, "{": 1, ")": -1, "}": -1}.get(line[i], 0)
        i += 1
    return line[start:i - 1].strip()


def python_object_names(lines):
    """(line, column, name, whether its type is a Python object's) of every
    declaration."""
    for n, text in lines:
        for m in DECLARATION.finditer(text):
            if m.group("type") not in NOT_TYPES:
                typed = m.group("type") + ("*" if m.group("ptr") == "*" else "")
                yield n, m.start("name"), m.group("name"), bool(PYTHON_OBJECT_TYPE.fullmatch(typed))


def strs_of_python_objects(path):
    """(line, text) of every str made from a Python object in a source file."""
    lines = list(code_lines(path))
    declared = list(python_object_names(lines))
    for n, text in lines:
        for m in STR_MADE.finditer(text):
            made_from = made_argument(text, m.end(), m.group("open"))
            if m.group("name") and m.group("open") == "(" and PARAMETERS.fullmatch(made_from):
                continue
            if re.fullmatch(r"\w+", made_from):
                before = [python for line, column, name, python in declared
                          if name == made_from and (line, column) < (n, m.start())]
                found = bool(before) and before[-1]
            else:
                found = bool(OBJECT_EXPRESSION.search(made_from))
            if found:
                yield n, f"{m.group().strip()}{made_from}"


def unparked_in(path):
    """(line, text) of what runs Python code unparked in a source file."""
    for n, line in code_lines(path):
        for m in UNPARKED.finditer(line):
            if not (path == COMPAT_HEADER and m.group() in COMPAT_CALLS) \
                    and not (path == WAIT_HEADER and m.group() in WAIT_CALLS):
                yield n, m.group()
    yield from strs_of_python_objects(path)


def test_python_is_called_only_through_the_parking_header():
    found = [f"{p.relative_to(ROOT)}:{n}: {text}"
             for p in sources() if p != PARKING_HEADER
             for n, text in unparked_in(p)]
    assert found == [], "calls into Python that do not park:\n" + "\n".join(found)


@pytest.mark.parametrize("line, found", [
    ('  PyObject* r = PyObject_CallOneArg(f, a);', "PyObject_CallOneArg"),
    ('  auto m = py::module_::import("json");', "module_::import"),
    ('  auto m = py::module::import("json");', "module::import"),
    ('  auto m = pybind11::module_ :: import("json");', "module_ :: import"),
    ('  py::eval("1 + 1");', "eval("),
    ('  pybind11::eval<pybind11::eval_statements>(code, scope);', "eval<pybind11::eval_statements>("),
    ('  pb :: exec (code);', "exec ("),
    ('  eval_file(path); // under a using-directive', "eval_file("),
    ('  std::string t = pybind11 :: repr(v);', "pybind11 :: repr("),
    ('  const py::str s = qv::str_of(v); auto r = qv::repr_of(v);', None),
    ('  bool evaluated = exec_count(n) > 0;', None),
    ('  return PyObject_Str(v.ptr());', "PyObject_Str"),
    ('  std::string t = py::repr(v);', "py::repr("),
    ('  py::print("x");', "py::print("),
    ('  x = PyImport_ImportModule(name); // a comment', "PyImport_ImportModule"),
    ('  log("PyObject_Call is named in a text");  // PyObject_Call in a comment', None),
    ('  PyObject_IsTrue(v); PyObject_GetAttr(o, n);', None),
    ('  if (PyErr_CheckSignals() != 0) throw py::error_already_set();', "PyErr_CheckSignals"),
    ('  return compat::vectorcall(f, args, 1, nullptr);', "compat::vectorcall"),
    ('  PyErr_WriteUnraisable(callback.ptr());', "PyErr_WriteUnraisable"),
    ('  e.discard_as_unraisable(__func__);', "discard_as_unraisable"),
    ('  PyErr_PrintEx(0); PyErr_Display(t, v, tb);', ["PyErr_PrintEx", "PyErr_Display"]),
    ('  PyErr_WarnEx(PyExc_RuntimeWarning, "late", 1);', "PyErr_WarnEx"),
    ('  PyObject* names = PyObject_Dir(obj.ptr());', "PyObject_Dir"),
    ('  py::object v = f(); py::str s(v);', "py::str s(v"),
    ('  void g(py::handle v) { pybind11::str s{v}; }', "pybind11::str s{v"),
    ('  void g(const py::object& v) { py::str s = v; }', "py::str s =v"),
    ('  void g(PyObject* v) { log(py::str(v)); }', "py::str(v"),
    ('  py::str s(obj.attr("name"));', 'py::str s(obj.attr("")'),
    ('  py::str k(d[key]);', "py::str k(d[key]"),
    ('  py::str t(py::handle(o));', "py::str t(py::handle(o)"),
    ('  py::str s("text"); py::str t(std::string(n) + "x"); py::str u = qv::str_of(v);', None),
    ('  void g(const char* v) { py::str s(v); }', None),
    ('  py::object v; void g(const std::string& v) { py::str s(v); }', None),
    ('  py::str label(py::handle v, const char* tail);', None),
    ('  const py::str same(text); py::str copied(same);', None),
])
def test_the_check_finds_what_runs_python_code(tmp_path, line, found):
    source = tmp_path / "probe.cpp"
    source.write_text(line + "\n")
    got = [text for _, text in unparked_in(source)]
    assert got == ([] if found is None else [found] if isinstance(found, str) else found)


def module_function(cmake):
    """The body of the CMake function that builds every module."""
    match = re.search(r"function\(quvo_module\b(.*?)endfunction\(\)", cmake, re.S)
    assert match, "no quvo_module function in CMakeLists.txt"
    return match.group(1)


# Built as another pybind11 module of the process is built (quvo_module's
# FOREIGN): without the package's headers or its forced include.
FOREIGN_MODULES = {"quvo.core._plain"}


def test_every_module_gets_the_parking_header_first():
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    body = module_function(cmake)
    forced = re.search(r"if\(NOT QM_FOREIGN\)\s*target_compile_options\([^)]*-include\s+\"?"
                       r"\$\{CMAKE_CURRENT_SOURCE_DIR\}/src/qv/pycall\.hpp\"?\s*\)\s*endif\(\)",
                       body)
    assert forced, "quvo_module does not force-include pycall.hpp"
    outside = cmake.replace(body, "")
    for command in ("pybind11_add_module", "add_library", "add_executable", "Python_add_library"):
        assert not re.search(rf"\b{command}\s*\(", outside), f"{command} outside quvo_module"
    modules = dict(re.findall(r"^\s*quvo_module\(\s*([\w.]+)([^)]*)\)", cmake, re.M))
    assert {name for name, flags in modules.items() if "FOREIGN" in flags.split()} == FOREIGN_MODULES
    built = {name.replace(".", "/") + ".cpp" for name in modules}
    compiled = {str(p.relative_to(SRC)) for p in SRC.rglob("*.cpp")}
    assert compiled == built, f"translation units not built by quvo_module: {compiled - built}"


def test_foreign_modules_use_none_of_the_packages_headers():
    for name in FOREIGN_MODULES:
        source = SRC / (name.replace(".", "/") + ".cpp")
        includes = [text for _, text in code_lines(source) if text.lstrip().startswith("#include")]
        assert includes and all("pybind11/" in text for text in includes), includes

