"""Fixtures of the reliability checks."""

import pytest

from .support import built_module_path, leakcheck


@pytest.fixture
def host_tree(tmp_path):
    """A package tree with the pure-Python host double and a copy of the built module."""
    leakcheck.build_host_tree(tmp_path, built_module_path())
    return tmp_path
