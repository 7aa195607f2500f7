"""Finding and loading the VKT_API library, which the package wraps with ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import Callable, List, Optional, Tuple

# The variable that names the library file to load, before every other place.
ENVIRONMENT_VARIABLE = "VKT_API_LIBRARY"
SONAME = "libVKT_API.so.1"  # the runtime library's name (Debian: libvkt-api1)
DEVELOPMENT_NAME = "libVKT_API.so"  # the linker's link (a build folder, libvkt-api-dev)
WINDOWS_NAME = "VKT_API.dll"

# Set when the package is installed by `cmake --install` into a prefix of
# its own: the library's folder relative to the package's folder.
_INSTALLED_LIBRARY_DIR: Optional[str] = None
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class LibraryNotFoundError(ImportError):
    """The VKT_API library could not be loaded; the message says what was
    tried and how to make it found. `tried` lists each place and its failure."""

    def __init__(self, message: str, tried: List[Tuple[str, str]]):
        super().__init__(message)
        self.tried = tried


def _dlopen(name: str) -> ctypes.CDLL:
    return ctypes.CDLL(name)


def candidates() -> List[str]:
    """Where the library is looked for after $VKT_API_LIBRARY, in order: the
    library installed with the package, then the system's loader by the
    soname and by the development name; on Windows VKT_API.dll in the
    package's folder, beside it, in the folders of PATH, then by Windows'
    own DLL search."""
    windows = sys.platform == "win32"
    name = WINDOWS_NAME if windows else SONAME
    places: List[str] = []
    if _INSTALLED_LIBRARY_DIR is not None:
        places.append(os.path.normpath(os.path.join(_PACKAGE_DIR, _INSTALLED_LIBRARY_DIR, name)))
    if windows:
        places.append(os.path.join(_PACKAGE_DIR, WINDOWS_NAME))
        places.append(os.path.join(os.path.dirname(_PACKAGE_DIR), WINDOWS_NAME))
        # Python loads no DLL by name from PATH's folders (only from its own,
        # the system's and those of os.add_dll_directory), so they are looked
        # through here.
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            if folder and os.path.isfile(os.path.join(folder, WINDOWS_NAME)):
                places.append(os.path.join(folder, WINDOWS_NAME))
                break
        places.append(WINDOWS_NAME)
    else:
        places += [SONAME, DEVELOPMENT_NAME]
    return places


def _reason(place: str, error: OSError) -> str:
    """The loader's message without the name it starts with."""
    why = str(error)
    return why[len(place) + 2:] if why.startswith(place + ": ") else why


def _advice(windows: bool) -> str:
    if windows:
        return (f"Keep {WINDOWS_NAME} in the folder vkt_api or beside it (as the Windows package has it), put its "
                f"folder on PATH, or set {ENVIRONMENT_VARIABLE} to the file (set {ENVIRONMENT_VARIABLE}="
                f"C:\\VKT_API\\{WINDOWS_NAME}); a 64-bit Python needs the x64 package's DLL, a 32-bit one the x86 "
                "package's.")
    return (f"Install the library (Debian: apt install libvkt-api1), or set {ENVIRONMENT_VARIABLE} to the library "
            f"file ({ENVIRONMENT_VARIABLE}=/path/to/{SONAME}, in a build folder api/{SONAME}).")


def load_library(load: Callable[[str], ctypes.CDLL] = _dlopen) -> Tuple[ctypes.CDLL, str]:
    """The library and where it was loaded from: the file that
    $VKT_API_LIBRARY names, else the first of candidates() that loads.
    LibraryNotFoundError when none does, or when the file the variable names
    does not load (the other places are not tried then)."""
    windows = sys.platform == "win32"
    named = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if named:
        try:
            return load(named), named
        except OSError as error:
            why = "no such file" if not os.path.exists(named) else _reason(named, error)
            raise LibraryNotFoundError(
                f"vkt_api: {ENVIRONMENT_VARIABLE}={named} cannot be loaded: {why}. Set {ENVIRONMENT_VARIABLE} "
                f"to the VKT_API library file ({WINDOWS_NAME if windows else SONAME}), or unset it to use the "
                "installed library.", [(named, why)]) from None
    tried: List[Tuple[str, str]] = []
    for place in candidates():
        if os.path.dirname(place) and not os.path.exists(place):
            tried.append((place, "no such file"))
            continue
        try:
            return load(place), place
        except OSError as error:
            tried.append((place, _reason(place, error)))
    lines = "".join(f"\n  {place}: {why}" for place, why in tried)
    raise LibraryNotFoundError(f"vkt_api: cannot load the VKT_API library; tried:{lines}\n{_advice(windows)}", tried)
