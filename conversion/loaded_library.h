// Libraries that the program loads by name when a picture first needs them
// (POSIX dlopen), rather than at its start: the decoders of formats that
// most folders never hold, whose loading would otherwise cost every run a
// few milliseconds. What a picture calls is looked up once, with the types
// of the headers the program was built against.
//
// A library that cannot be loaded, or lacks a function, fails the picture
// that needed it with an image_error ("<format>: <library> not loaded:
// <reason>", "<format>: <library> has no <function>"); the next such
// picture tries again. A loaded library stays loaded until the program ends.
#pragma once

#include <cstring>

namespace conversion {

class loaded_library {
 public:
  // Throws image_error when `file_name` cannot be loaded.
  loaded_library(const char* file_name, const char* format, const char* library);
  // Unloads it, unless keep() was called.
  ~loaded_library();
  loaded_library(const loaded_library&) = delete;
  loaded_library& operator=(const loaded_library&) = delete;

  // Sets `function` to the library's function `name`; throws image_error
  // when there is none.
  template <typename Function>
  void look_up(const char* name, Function& function) const {
    void* address = address_of(name);
    static_assert(sizeof address == sizeof function);
    std::memcpy(&function, &address, sizeof function);
  }
  // Every function found: the library stays for the rest of the program.
  void keep() { handle_ = nullptr; }

 private:
  void* address_of(const char* name) const;

  void* handle_;
  const char* format_;
  const char* library_;
};

}  // namespace conversion
