/*
 * Owns one dlopen handle and turns each failed load or symbol lookup into an image_error that
 * names the format and the library.
 */
#include "conversion/loaded_library.h"

#include <dlfcn.h>

#include <string>

#include "conversion/errors.h"

namespace conversion {

// Keeps the pointers format and library, not copies, so both strings must outlive the object.
loaded_library::loaded_library(const char* file_name, const char* format, const char* library)
    : handle_(dlopen(file_name, RTLD_NOW | RTLD_LOCAL)), format_(format), library_(library) {
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw image_error(std::string(format) + ": " + library + " not loaded: " + (reason ? reason : file_name));
  }
}

loaded_library::~loaded_library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* loaded_library::address_of(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) throw image_error(std::string(format_) + ": " + library_ + " has no " + name);
  return address;
}

}  // namespace conversion
