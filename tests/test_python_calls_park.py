"""Every call from the package's C++ into Python goes through qv/pycall.hpp,
which parks a thread that the ending interpreter ends in the code called:
the sources call Python code through the C API nowhere else (but for the
version-dependent forms of those calls in qv/compat.hpp, and the signal
check of qv/gil.hpp's wait), and every translation unit of the package gets
that header first (so that pybind11's call operator is always the parked
one)."""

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


def test_python_is_called_only_through_the_parking_header():
    found = [f"{p.relative_to(ROOT)}:{n}: {m.group()}"
             for p in sources() if p != PARKING_HEADER
             for n, line in code_lines(p)
             for m in UNPARKED.finditer(line)
             if not (p == COMPAT_HEADER and m.group() in COMPAT_CALLS)
             and not (p == WAIT_HEADER and m.group() in WAIT_CALLS)]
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
])
def test_the_check_finds_what_runs_python_code(tmp_path, line, found):
    source = tmp_path / "probe.cpp"
    source.write_text(line + "\n")
    got = [m.group() for _, text in code_lines(source) for m in UNPARKED.finditer(text)]
    assert got == ([found] if found else [])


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


INCLUDE = re.compile(r"^\s*#\s*include\s*[<\"]([^>\"]+)[>\"]")


def test_the_collectors_call_is_specialised_before_pybind11_uses_it():
    """pybind11.h calls the argument collector in inline functions that are
    no templates (enum_base::init): the specialisation of that call must be
    declared before pybind11.h, or any header that includes it, comes in."""
    lines = list(code_lines(PARKING_HEADER))
    declared = next((n for n, text in lines if re.match(r"\s*namespace\s+pybind11\s*::\s*detail\b",
                                                         text)), None)
    assert declared, "pycall.hpp specialises nothing in pybind11::detail"
    before = [m.group(1) for n, text in lines if n < declared for m in [INCLUDE.match(text)] if m]
    assert before == ["pybind11/cast.h"], before
    after = [m.group(1) for n, text in lines if n > declared for m in [INCLUDE.match(text)] if m]
    assert "pybind11/pybind11.h" in after
    guard = next(n for n, text in lines if re.match(r"\s*#\s*ifdef\s+PYBIND11_OVERRIDE_IMPL\b", text))
    assert guard < declared
