"""Hook management for the ``tavri hooks`` command.

The compiled module installs the hooks itself when the server starts; this
reaches the same code through two plain C entry points of the module (see
``tavri_hooks_admin`` in the extension), so the command and the server can
never disagree about what a hook of ours looks like. Requests and answers
are JSON objects.
"""

import ctypes
import json

from . import _tavri_sdk

_lib = None


def _library():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(_tavri_sdk.__file__)
        lib.tavri_hooks_admin.argtypes = [ctypes.c_char_p]
        lib.tavri_hooks_admin.restype = ctypes.c_void_p
        lib.tavri_hooks_free.argtypes = [ctypes.c_void_p]
        lib.tavri_hooks_free.restype = None
        _lib = lib
    return _lib


def admin(request):
    lib = _library()
    ptr = lib.tavri_hooks_admin(json.dumps(request).encode())
    if not ptr:
        raise MemoryError("hook management answered nothing")
    try:
        return json.loads(ctypes.string_at(ptr).decode())
    finally:
        lib.tavri_hooks_free(ptr)
