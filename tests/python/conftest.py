import pytest

from program import Program


@pytest.fixture
def program(tmp_path):
    """The real program, on sites in a temporary images directory."""
    return Program(tmp_path)
