// The bytes of a caller's bytes-like object, read in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"

namespace kestrune::python {

namespace py = pybind11;

// The bytes of a bytes-like object, held for the lifetime of this record.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_CONTIG_RO) != 0) {
      PyErr_Clear();  // a strided memoryview: its bytes are not one text
      raise_type_error("argument 'serialized': a memoryview must be contiguous");
    }
  }
  ~ContiguousBytes() { PyBuffer_Release(&view_); }
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;
  std::string_view text() const { return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)}; }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)}; }

 private:
  Py_buffer view_{};
};

// The `serialized` argument of deserialize_compiled: bytes, bytearray or memoryview.
inline void require_bytes_argument(py::handle arg) {
  if (!PyBytes_Check(arg.ptr()) && !PyByteArray_Check(arg.ptr()) && !PyMemoryView_Check(arg.ptr()))
    raise_type_error("argument 'serialized': '" + type_name(arg) + "' object cannot be converted to 'bytes'");
}

}  // namespace kestrune::python
