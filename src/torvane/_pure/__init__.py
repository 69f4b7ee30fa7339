"""The pure-Python backend's sketches, one module for each part of the C++ core they pair with."""
