// What kind of file an existing output is, told from its first bytes, so
// that neither tool replaces a sound file that a slip of the command line
// (a glob that expands to three names) made its OUTPUT.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/files.h"

namespace qdp {

// The kinds of file a tool may be asked to replace.
enum class FileKind { other, qdp, wav, rf64, wave64, aiff, flac, ogg, mp3, au, caf };

// The kind of the file that starts with `head` (its first bytes, 16 or all).
FileKind file_kind(std::span<const std::uint8_t> head);

// Throws a Failure, before any work, when `path` names an existing regular
// file (through links) whose kind is neither `own` (what the tool writes)
// nor other: a sound or QDP file that the run would destroy. An empty file,
// an unreadable one, a device, a descriptor the process was given (written
// into, never replaced) and "-" are never refused, nor `input` itself,
// which is refused with its own reason once it is read.
void refuse_replacing(const OutputTarget& output, FileKind own, const std::string& input);

}  // namespace qdp
