#pragma once

// A static file server over a directory tree.

#include <string>

#include "http/handler.hpp"

namespace http {

// Serves the files below `root` ("" means the working directory) at the
// request's url.path:
//  - the path gets a leading slash and is cleaned of dot segments, so it never
//    names anything outside `root`; symbolic links are followed only while
//    they resolve below `root` (relative or absolute), and whatever resolves
//    outside it answers 404 as if it did not exist;
//  - a path ending in "/index.html" is redirected (301) to "./";
//  - a directory asked for without a trailing slash is redirected to
//    "<name>/", a file asked for with one to "../<name>" (relative Locations,
//    query kept);
//  - a directory is answered with its index.html, or else with a listing;
//  - a file is answered with Last-Modified, Accept-Ranges: bytes, a type
//    from its extension or sniffed from its first 512 bytes, conditional
//    requests (If-Match, If-Unmodified-Since, If-None-Match,
//    If-Modified-Since, If-Range: 304/412) and byte ranges (206, multipart
//    for several, 416), written with ResponseWriter::WriteFile (the
//    server sends large ranges from the file with sendfile; other writers
//    get them in chunks of 32 KiB);
//  - descriptors of small files stay open in a cache shared by every
//    FileServer (see internal/fd_cache.hpp), used while a stat of the path
//    still shows the same file;
//  - missing files answer 404 "404 page not found", permission errors 403
//    "403 Forbidden", other failures 500 "500 Internal Server Error".
// The handler is thread-safe; its only state is that shared cache.
[[nodiscard]] HandlerPtr FileServer(std::string root);

}  // namespace http
