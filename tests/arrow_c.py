"""Arrow arrays made by hand through the C Data Interface: any format, length, offset,
buffer, child or dictionary, including what no Arrow library would make."""

import ctypes
from dataclasses import dataclass, field


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", RELEASE_SCHEMA),
    ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", RELEASE_ARRAY),
    ("private_data", ctypes.c_void_p),
]


# Everything is owned by the Handmade object, so a release only marks its struct
# released, as the interface asks.
@RELEASE_SCHEMA
def _release_schema(schema):
    schema.contents.release = RELEASE_SCHEMA()


@RELEASE_ARRAY
def _release_array(array):
    array.contents.release = RELEASE_ARRAY()


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_SCHEMA_NAME = b"arrow_schema"
_ARRAY_NAME = b"arrow_array"


@dataclass
class Column:
    """One array: `buffers` holds bytes, or None for a null pointer. `n_buffers`,
    `n_children` and the format may disagree with what is given, to say what is not
    there."""

    format: str | None
    length: int
    buffers: list[bytes | None]
    offset: int = 0
    null_count: int = 0
    n_buffers: int | None = None
    children: list["Column | None"] = field(default_factory=list)
    n_children: int | None = None
    dictionary: "Column | None" = None
    schema_dictionary: "Column | None" = None


class Handmade:
    """Exports a Column through __arrow_c_array__, as fresh structs each time."""

    def __init__(self, column):
        self.column = column
        self._kept = []

    def __arrow_c_array__(self, requested_schema=None):
        schema, array = self._structs(self.column)
        return (
            _capsule_new(ctypes.addressof(schema), _SCHEMA_NAME, None),
            _capsule_new(ctypes.addressof(array), _ARRAY_NAME, None),
        )

    def _keep(self, thing):
        self._kept.append(thing)
        return thing

    def _structs(self, column):
        schema = self._keep(ArrowSchema())
        array = self._keep(ArrowArray())
        schema.format = None if column.format is None else self._keep(column.format.encode())
        schema.name = b""
        schema.release = _release_schema
        array.release = _release_array
        array.length = column.length
        array.offset = column.offset
        array.null_count = column.null_count
        array.n_buffers = len(column.buffers) if column.n_buffers is None else column.n_buffers
        if column.buffers:
            pointers = self._keep((ctypes.c_void_p * len(column.buffers))())
            for k, data in enumerate(column.buffers):
                if data is not None:
                    pointers[k] = ctypes.addressof(
                        self._keep(ctypes.create_string_buffer(data, len(data)))
                    )
            array.buffers = ctypes.cast(pointers, ctypes.POINTER(ctypes.c_void_p))
        n_children = len(column.children)
        schema.n_children = array.n_children = (
            n_children if column.n_children is None else column.n_children
        )
        if column.children:
            schemas = self._keep((ctypes.POINTER(ArrowSchema) * n_children)())
            arrays = self._keep((ctypes.POINTER(ArrowArray) * n_children)())
            for k, child in enumerate(column.children):
                if child is not None:
                    child_schema, child_array = self._structs(child)
                    schemas[k] = ctypes.pointer(child_schema)
                    arrays[k] = ctypes.pointer(child_array)
            schema.children = ctypes.cast(schemas, ctypes.POINTER(ctypes.POINTER(ArrowSchema)))
            array.children = ctypes.cast(arrays, ctypes.POINTER(ctypes.POINTER(ArrowArray)))
        if column.dictionary is not None:
            dictionary_schema, dictionary_array = self._structs(column.dictionary)
            schema.dictionary = ctypes.pointer(dictionary_schema)
            array.dictionary = ctypes.pointer(dictionary_array)
        if column.schema_dictionary is not None:
            schema.dictionary = ctypes.pointer(self._structs(column.schema_dictionary)[0])
        return schema, array
