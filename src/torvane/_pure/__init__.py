"""The pure-Python backend: a module for each part of the C++ side it pairs with.

`stream_log`, `ddsketch`, `hyperloglog`, `count_min_sketch`, `binary_state` and
`crc32c` pair with the core's files of those names; `queries` with native/queries.cpp,
`state_dict` with bindings/state_dict.cpp, `bulk` and `arrow` with the native bulk
reader, `dispatch` with pybind11's choice between overloads. Each has the same
method names, checks in the same order and the same messages as its C++ pair, so a
change to one side needs the same change to the other.

What the package's C++-backed classes share with this backend (argument
conversions, query arguments, the core's limits) lives in `torvane._arguments`,
below both. Other modules import only the public names of these modules, and the
StreamLog by its old name from `torvane.facade`.
"""
