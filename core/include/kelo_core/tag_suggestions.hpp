// What a tag pass may learn of a note before it begins: whether AI and automatic tagging are on, and
// whether the note's frontmatter folder lies under a folder excluded from AI. The note's body is never
// handed on: the text to tag is the page's own, and only the folder is read here.
//
// Thread safety: any thread; it reads the vault inline and belongs on a worker or the blocking pool.
#pragma once

#include <string_view>

#include "kelo_core/command_env.hpp"
#include "kelo_core/local_inference.hpp"

namespace kelo_core::plugins::local_inference::tags {

// True: the note's folder is excluded from AI. NotReady when the preference record cannot be read, AI or
// automatic tagging is off (then no note is read), or the note cannot be read (locked vault, malformed or
// unknown id, unreadable blob). The decrypted text is wiped as soon as its folder is known.
inference::EngineResult<bool> note_folder_excluded(const CommandEnv& env, std::string_view note_id);

}  // namespace kelo_core::plugins::local_inference::tags
