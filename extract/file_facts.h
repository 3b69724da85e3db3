// The facts of one file (library/media_facts.h) as the media extractor
// makes them: one look into the file (media_probe.h) gives its container,
// streams, tags and Exif and, when asked, its preview as JPEG bytes. What the server stores of a file
// is exactly what this gives; the extractor's answer carries it unchanged.
#pragma once

#include <string>

#include "library/media_facts.h"
#include "runtime/status.h"

// The facts of the file open for reading at fd (taken: closed when done),
// named path, with a preview fitting thumbnail_box by thumbnail_box pixels
// (0: none). An error when the file is no regular file; a file whose
// contents nothing understands gives facts without a container.
Status FileFacts_Read(int fd, const std::string& path, int thumbnail_box, MediaFacts* facts);

// The same for the file at path, opened here (the in-process reference of
// tests and benchmarks).
Status FileFacts_ReadPath(const std::string& path, int thumbnail_box, MediaFacts* facts);
