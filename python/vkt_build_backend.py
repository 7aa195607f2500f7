"""The build backend (PEP 517, PEP 660) of the Python package vkt_api.

The package is plain Python over the VKT_API library, so its wheel is the
folder vkt_api/ and the metadata of pyproject.toml; the version is the
package's __version__. This backend makes both with the standard library
alone (Python 3.11's tomllib; tomli on older Pythons), so that `pip install`
needs nothing from a package index and the same wheel comes out with or
without a network, under pip and under Debian's pybuild.

A VKT_API.dll in vkt_api/ (the Windows package carries one there) goes into
the wheel, which is then tagged for that DLL's Windows architecture.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Mapping, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "vkt_api"
# What of the package folder is the package: its modules, the typing
# marker and the Windows DLL. Caches and editors' files are not.
_PACKAGE_FILE = re.compile(r"[A-Za-z0-9_]+\.py|py\.typed|VKT_API\.dll")
_PE_MACHINES = {0x8664: "win_amd64", 0x014C: "win32", 0xAA64: "win_arm64"}

ConfigSettings = Optional[Mapping[str, Any]]


def _toml(path: str) -> Dict[str, Any]:
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # get_requires_for_build_*() asked for it
        import tomli as tomllib
    with open(path, "rb") as file:
        return tomllib.load(file)


def _requirements() -> List[str]:
    return [] if sys.version_info >= (3, 11) else ["tomli>=1.1"]


def _version() -> str:
    with open(os.path.join(HERE, PACKAGE, "__init__.py"), encoding="utf-8") as file:
        found = re.search(r'^__version__ = "([^"]+)"$', file.read(), re.M)
    if found is None:
        raise RuntimeError(f"{PACKAGE}/__init__.py states no __version__ = \"...\"")
    return found[1]


def _license_file() -> Optional[str]:
    """The licence text: LICENSE beside pyproject.toml, else the source tree's beside python/."""
    for path in (os.path.join(HERE, "LICENSE"), os.path.join(os.path.dirname(HERE), "LICENSE")):
        if os.path.isfile(path):
            return path
    return None


def metadata() -> Tuple[str, str, str]:
    """The distribution's name and version as in file names ("vkt_api",
    "1.0.15") and its core metadata (METADATA, PKG-INFO), from pyproject.toml."""
    project = _toml(os.path.join(HERE, "pyproject.toml"))["project"]
    if project.get("dynamic") != ["version"] or "version" in project:
        raise RuntimeError("pyproject.toml: the version is the package's __version__ (dynamic = [\"version\"])")
    version = _version()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}"]
    license = project.get("license")
    if isinstance(license, str):
        lines.append(f"License: {license}")
    lines += [f"Author: {author['name']}" for author in project.get("authors", []) if "name" in author]
    lines += [f"Author-email: {author['email']}" for author in project.get("authors", []) if "email" in author]
    if project.get("keywords"):
        lines.append("Keywords: " + ",".join(project["keywords"]))
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    lines += [f"Project-URL: {label}, {url}" for label, url in project.get("urls", {}).items()]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {requirement}" for requirement in project.get("dependencies", [])]
    text = "\n".join(lines) + "\n"
    readme = project.get("readme")
    if readme:
        with open(os.path.join(HERE, readme), encoding="utf-8") as file:
            description = file.read()
        content_type = "text/markdown" if readme.endswith(".md") else "text/plain"
        text += f"Description-Content-Type: {content_type}\n\n{description}"
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return name, version, text


def _package_files() -> List[str]:
    """The package's files, relative to the project folder, sorted."""
    folder = os.path.join(HERE, PACKAGE)
    return sorted(f"{PACKAGE}/{name}" for name in os.listdir(folder)
                  if _PACKAGE_FILE.fullmatch(name) and os.path.isfile(os.path.join(folder, name)))


def _tag(files: List[str]) -> Tuple[str, bool]:
    """The wheel's tag and whether it is pure: py3-none-any, or for the
    architecture of the DLL it carries."""
    dll = f"{PACKAGE}/VKT_API.dll"
    if dll not in files:
        return "py3-none-any", True
    with open(os.path.join(HERE, dll), "rb") as file:
        head = file.read(4096)
    offset = int.from_bytes(head[0x3C:0x40], "little") if head[:2] == b"MZ" else -1
    if offset < 0 or head[offset:offset + 4] != b"PE\0\0":
        raise RuntimeError(f"{dll} is no Windows DLL")
    machine = int.from_bytes(head[offset + 4:offset + 6], "little")
    if machine not in _PE_MACHINES:
        raise RuntimeError(f"{dll} is built for the machine {machine:#06x}, which has no wheel tag here")
    return f"py3-none-{_PE_MACHINES[machine]}", False


def _stamp() -> Tuple[int, int, int, int, int, int]:
    """The time the archives' entries carry: $SOURCE_DATE_EPOCH where set (reproducible builds)."""
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    return time.gmtime(max(epoch, 315532800))[:6]  # zip counts from 1980


class _Wheel:
    """A wheel being written: every entry is noted for its RECORD."""

    def __init__(self, path: str) -> None:
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._record: List[str] = []
        self._stamp = _stamp()

    def add(self, name: str, data: bytes) -> None:
        entry = zipfile.ZipInfo(name, self._stamp)
        entry.external_attr = 0o100644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(entry, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self._record.append(f"{name},sha256={digest},{len(data)}")

    def close(self, dist_info: str) -> None:
        record = f"{dist_info}/RECORD"
        self._record.append(f"{record},,")
        entry = zipfile.ZipInfo(record, self._stamp)
        entry.external_attr = 0o100644 << 16
        self._zip.writestr(entry, "\n".join(self._record) + "\n")
        self._zip.close()


def _dist_info_files(tag: str, pure: bool) -> Dict[str, bytes]:
    """The files of the .dist-info folder but RECORD, by name."""
    _, _, text = metadata()
    wheel = (f"Wheel-Version: 1.0\nGenerator: vkt_build_backend\nRoot-Is-Purelib: {'true' if pure else 'false'}\n"
             f"Tag: {tag}\n")
    files = {"METADATA": text.encode("utf-8"), "WHEEL": wheel.encode()}
    licence = _license_file()
    if licence is not None:
        with open(licence, "rb") as file:
            files["LICENSE"] = file.read()
    return files


def _write_wheel(directory: str, editable: bool) -> str:
    name, version, _ = metadata()
    files = _package_files()
    tag, pure = _tag(files)
    filename = f"{name}-{version}-{tag}.whl"
    dist_info = f"{name}-{version}.dist-info"
    wheel = _Wheel(os.path.join(directory, filename))
    try:
        if editable:
            # The project folder on sys.path: the package is imported from here.
            wheel.add(f"{name}.pth", (HERE + "\n").encode())
        else:
            for path in files:
                with open(os.path.join(HERE, path), "rb") as file:
                    wheel.add(path, file.read())
        for entry, data in _dist_info_files(tag, pure).items():
            wheel.add(f"{dist_info}/{entry}", data)
    finally:
        wheel.close(dist_info)
    return filename


def write_metadata(directory: str) -> str:
    """Writes NAME-VERSION.dist-info with METADATA into `directory` (as
    prepare_metadata_for_build_wheel does); returns its name."""
    name, version, _ = metadata()
    dist_info = f"{name}-{version}.dist-info"
    os.makedirs(os.path.join(directory, dist_info), exist_ok=True)
    for entry, data in _dist_info_files(*_tag(_package_files())).items():
        with open(os.path.join(directory, dist_info, entry), "wb") as file:
            file.write(data)
    return dist_info


# ---- PEP 517 and PEP 660 hooks -------------------------------------------------------

def get_requires_for_build_wheel(config_settings: ConfigSettings = None) -> List[str]:
    return _requirements()


def get_requires_for_build_sdist(config_settings: ConfigSettings = None) -> List[str]:
    return _requirements()


def get_requires_for_build_editable(config_settings: ConfigSettings = None) -> List[str]:
    return _requirements()


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: ConfigSettings = None) -> str:
    return write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: ConfigSettings = None) -> str:
    return write_metadata(metadata_directory)


def build_wheel(wheel_directory: str, config_settings: ConfigSettings = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, editable=False)


def build_editable(wheel_directory: str, config_settings: ConfigSettings = None,
                   metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, editable=True)


def build_sdist(sdist_directory: str, config_settings: ConfigSettings = None) -> str:
    name, version, text = metadata()
    base = f"{name}-{version}"
    members = ["pyproject.toml", os.path.basename(__file__)] + _package_files()
    readme = _toml(os.path.join(HERE, "pyproject.toml"))["project"].get("readme")
    if readme:
        members.append(readme)
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))

    def entry(name: str, data: bytes) -> Tuple[tarfile.TarInfo, io.BytesIO]:
        info = tarfile.TarInfo(f"{base}/{name}")
        info.size, info.mtime, info.mode = len(data), mtime, 0o644
        return info, io.BytesIO(data)

    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for member in members:
            with open(os.path.join(HERE, member), "rb") as file:
                archive.addfile(*entry(member, file.read()))
        licence = _license_file()
        if licence is not None:
            with open(licence, "rb") as file:
                archive.addfile(*entry("LICENSE", file.read()))
        archive.addfile(*entry("PKG-INFO", text.encode("utf-8")))
    return filename
