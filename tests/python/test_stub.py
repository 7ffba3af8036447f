"""The type stub: what mypy makes of calls, and the signature and names of
the package at run time."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys

import dorvelune

PACKAGE_DIRECTORY = pathlib.Path(dorvelune.__file__).parent
STUB = PACKAGE_DIRECTORY / "__init__.pyi"

USES = """
import numpy as np
import dorvelune

dem = np.zeros((10, 10), dtype=np.uint16)
mask = np.zeros((10, 10), dtype=np.uint8)
reveal_type(dorvelune.smooth(dem.astype(np.int32), 5))
reveal_type(dorvelune.smooth(dem, 5, mask, 1, 0, "nearest", 2))
reveal_type(dorvelune.smooth(dem, 5, mask == 1, threads=2))
reveal_type(dorvelune.smooth(dem.astype(np.int32), 5, None))
reveal_type(dorvelune.__version__)
dorvelune.smooth(dem, 5, mask, bits=16)
dorvelune.smooth(dem, 5.0)
"""

INT32 = 'Revealed type is "numpy.ndarray[Any, numpy.dtype[numpy.signedinteger[numpy._typing._32Bit]]]"'
UINT16 = 'Revealed type is "numpy.ndarray[Any, numpy.dtype[numpy.unsignedinteger[numpy._typing._16Bit]]]"'


def mypy(*arguments, cwd):
    env = dict(os.environ, MYPYPATH=str(PACKAGE_DIRECTORY.parent))
    run = subprocess.run([sys.executable, "-m", *arguments], cwd=cwd, env=env, capture_output=True, text=True)
    return run.stdout + run.stderr


def test_mypy_types_the_calls(tmp_path):
    (tmp_path / "uses.py").write_text(USES)
    output = mypy("mypy", "--no-incremental", "--cache-dir=/dev/null", "--no-error-summary", "--hide-error-context",
                  "uses.py", cwd=tmp_path)
    lines = [line.split(": ", 2)[-1] for line in output.splitlines() if ": note: Revealed" in line or ": error:" in line]
    assert lines[:5] == [INT32, UINT16, UINT16, INT32, 'Revealed type is "builtins.str"'], output
    assert [line.startswith("No overload variant") for line in lines[5:]] == [True, True], output


def test_stubtest_finds_the_stub_true_to_the_package(tmp_path):
    output = mypy("mypy.stubtest", "dorvelune", cwd=tmp_path)
    assert output.startswith("Success"), output


def test_the_stub_has_the_parameters_and_defaults_of_the_function():
    signature = inspect.signature(dorvelune.smooth)
    overloads = [node for node in ast.walk(ast.parse(STUB.read_text()))
                 if isinstance(node, ast.FunctionDef) and node.name == "smooth"]
    assert overloads and (PACKAGE_DIRECTORY / "py.typed").exists()
    for node in overloads:
        arguments = node.args.args + node.args.kwonlyargs
        assert [a.arg for a in arguments] == list(signature.parameters)
        defaults = dict(zip([a.arg for a in node.args.args[::-1]], node.args.defaults[::-1]))
        defaults |= {a.arg: d for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults) if d is not None}
        for name, default in defaults.items():
            assert ast.literal_eval(default) == signature.parameters[name].default, name
