"""Where the Python package vkt_api looks for the VKT_API library, in order.

The built library ($VKT_API_LIBRARY) is put where each case needs it; the
system's loader is stood in for by one that searches a folder of the test
alone (as LD_LIBRARY_PATH would, without the system's folders), so what is
installed on the machine plays no part."""
import ctypes
import os
import subprocess
import sys

import pytest

import vkt_api
from vkt_api import _library

BUILT = os.environ["VKT_API_LIBRARY"]


def version_of(library):
    version = ctypes.create_string_buffer(16)
    date = ctypes.create_string_buffer(16)
    library.vktl_version.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    assert library.vktl_version(version, 16, date, 16) == 0
    return version.value.decode()


@pytest.fixture
def place(tmp_path, monkeypatch):
    """Lays out a package folder, an installed library folder and the
    loader's search folder in tmp_path; returns a function that puts links to
    the built library into them and a loader that searches `search/`."""
    for folder in ("site/vkt_api", "lib", "search"):
        (tmp_path / folder).mkdir(parents=True)
    monkeypatch.setattr(_library, "_PACKAGE_DIR", str(tmp_path / "site/vkt_api"))
    monkeypatch.setattr(_library, "_INSTALLED_LIBRARY_DIR", None)
    monkeypatch.delenv("VKT_API_LIBRARY", raising=False)

    def put(*names):
        for name in names:
            os.symlink(BUILT, tmp_path / name)

    def load(name):
        return ctypes.CDLL(name if os.path.dirname(name) else str(tmp_path / "search" / name))

    return put, load


# What is where, and what is loaded: the first place that holds the library.
# `loads`: the loader's calls in order (a path without a file is passed over).
@pytest.mark.parametrize("links, installed, loads", [
    (["search/libVKT_API.so.1", "search/libVKT_API.so"], None, ["libVKT_API.so.1"]),
    # Only the development name (a build folder; libvkt-api-dev without libvkt-api1).
    (["search/libVKT_API.so"], None, ["libVKT_API.so.1", "libVKT_API.so"]),
    # `cmake --install` into a prefix: the library relative to the package, before the system's.
    (["lib/libVKT_API.so.1", "search/libVKT_API.so.1"], "../../lib", ["{tmp}/lib/libVKT_API.so.1"]),
    (["search/libVKT_API.so.1"], "../../lib", ["libVKT_API.so.1"]),
])
def test_the_first_place_that_holds_the_library(place, tmp_path, monkeypatch, links, installed, loads):
    put, load = place
    put(*links)
    if installed:
        monkeypatch.setattr(_library, "_INSTALLED_LIBRARY_DIR", installed)
    attempts = []

    def recorded(name):
        attempts.append(name)
        return load(name)

    library, where = _library.load_library(recorded)
    assert attempts == [name.format(tmp=tmp_path) for name in loads]
    assert where == attempts[-1]
    assert version_of(library) == "1.15"


def test_the_variable_comes_first(place, tmp_path, monkeypatch):
    put, load = place
    put("search/libVKT_API.so.1", "elsewhere.so")
    monkeypatch.setenv("VKT_API_LIBRARY", str(tmp_path / "elsewhere.so"))
    library, where = _library.load_library(load)
    assert where == str(tmp_path / "elsewhere.so")
    assert version_of(library) == "1.15"


# A file the variable names that does not load is an error naming the
# variable; the other places are not tried (the installed library is there).
@pytest.mark.parametrize("content, cause", [
    (None, "no such file"),
    (b"not a library\n" * 512, "invalid ELF header"),
])
def test_a_file_the_variable_names_that_does_not_load(place, tmp_path, monkeypatch, content, cause):
    put, load = place
    put("search/libVKT_API.so.1")
    named = tmp_path / "named.so"
    if content is not None:
        named.write_bytes(content)
    monkeypatch.setenv("VKT_API_LIBRARY", str(named))
    with pytest.raises(ImportError) as raised:
        _library.load_library(load)
    message = str(raised.value)
    assert f"VKT_API_LIBRARY={named} cannot be loaded" in message
    assert cause in message
    assert "unset it" in message
    assert raised.value.tried == [(str(named), raised.value.tried[0][1])]


def test_nothing_loads_one_error_with_every_place_and_the_way_out(place, tmp_path, monkeypatch):
    _, load = place
    monkeypatch.setattr(_library, "_INSTALLED_LIBRARY_DIR", "../../lib")
    with pytest.raises(ImportError) as raised:
        _library.load_library(load)
    assert [p for p, _ in raised.value.tried] == [str(tmp_path / "lib/libVKT_API.so.1"), "libVKT_API.so.1",
                                                 "libVKT_API.so"]
    message = str(raised.value)
    assert message.startswith("vkt_api: cannot load the VKT_API library; tried:\n")
    assert f"  {tmp_path}/lib/libVKT_API.so.1: no such file\n" in message
    assert "cannot open shared object file" in message
    assert "apt install libvkt-api1" in message and "set VKT_API_LIBRARY" in message


# Windows: VKT_API.dll in the package's folder, beside it, in PATH's folders,
# then by Windows' own search (here: the loader's answer to the bare name).
@pytest.mark.parametrize("dlls, by_name, loaded", [
    (["site/vkt_api/VKT_API.dll", "site/VKT_API.dll", "path2/VKT_API.dll"], True, "{tmp}/site/vkt_api/VKT_API.dll"),
    (["site/VKT_API.dll", "path2/VKT_API.dll"], True, "{tmp}/site/VKT_API.dll"),
    (["path2/VKT_API.dll"], True, "{tmp}/path2/VKT_API.dll"),
    ([], True, "VKT_API.dll"),
    ([], False, None),
])
def test_windows_places(place, tmp_path, monkeypatch, dlls, by_name, loaded):
    monkeypatch.setattr(sys, "platform", "win32")
    for folder in ("path1", "path2"):
        (tmp_path / folder).mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([str(tmp_path / "path1"), "", str(tmp_path / "path2")]))
    for dll in dlls:
        (tmp_path / dll).write_bytes(b"MZ")
    attempts = []

    def load(name):
        attempts.append(name)
        if os.path.isfile(name) or (name == "VKT_API.dll" and by_name):
            return "loaded " + name
        raise OSError(f"Could not find module '{name}' (or one of its dependencies)")

    if loaded is None:
        with pytest.raises(ImportError) as raised:
            _library.load_library(load)
        message = str(raised.value)
        assert [p for p, _ in raised.value.tried] == [str(tmp_path / "site/vkt_api/VKT_API.dll"),
                                                     str(tmp_path / "site/VKT_API.dll"), "VKT_API.dll"]
        assert "VKT_API.dll: Could not find module" in message
        assert "set VKT_API_LIBRARY=" in message and "PATH" in message and "x64" in message
        return
    library, where = _library.load_library(load)
    assert (library, where) == ("loaded " + loaded.format(tmp=tmp_path), loaded.format(tmp=tmp_path))
    assert attempts == [where]
    # No Linux names on Windows.
    assert not any("libVKT_API" in p for p in _library.candidates())


def test_import_names_the_variable_when_its_file_does_not_load(tmp_path):
    env = dict(os.environ, VKT_API_LIBRARY=str(tmp_path / "missing.so"))
    run = subprocess.run([sys.executable, "-c", "import vkt_api"], env=env, capture_output=True, text=True,
                         cwd=tmp_path)
    assert run.returncode == 1
    assert f"LibraryNotFoundError: vkt_api: VKT_API_LIBRARY={tmp_path}/missing.so cannot be loaded: no such file" in run.stderr


def test_the_loaded_library_is_the_one_the_variable_names():
    assert vkt_api._library_path == BUILT
