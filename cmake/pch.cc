// The library that owns the precompiled header of the package libraries (cmake/pch.h).
