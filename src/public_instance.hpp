// The mark of an explicit instantiation of a public function template. A shared library is
// compiled with hidden visibility and exports what the public headers declare; an instance
// takes its visibility from where the template is defined, here in a source file, so it is
// exported only when its instantiation says so.
#pragma once

#define QOR_PACKAGE_PUBLIC_INSTANCE __attribute__((visibility("default")))
