// Folder keys: the canonical text of a note folder, through which every
// folder comparison runs (exclusion lists for AI and command-line access, MCP
// and agent scopes, preference set mutations).
//
// A key is empty for the vault's top level; otherwise it is a sequence of
// non-empty, NFC-normalised, lower-cased segments each followed by "/", so
// "a/" is a byte prefix of "a/b/" but not of "ab/". All functions are pure
// and may run on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_core::folder_key {

// Splits at "/", drops empty pieces (spaces and dot segments are kept as
// they are), rejoins, NFC-normalises, lower-cases fully and appends "/".
std::string canonical_folder(std::string_view folder);

// For text a user typed: Unicode white space is trimmed from both ends first.
std::string canonical_input_folder(std::string_view typed);

// The key of each folder, same order and length; empty keys stay.
std::vector<std::string> canonical_excluded(const std::vector<std::string>& folders);

// True when `excluded` holds the key itself, or when the key is non-empty and
// a non-empty member is a byte prefix of it. An empty key is covered only by
// an empty member.
bool exclusions_cover(const std::set<std::string>& excluded, std::string_view key);

// Canonicalises `folder`, then true when a non-empty excluded key is a byte
// prefix of it. Empty excluded keys never match; an empty folder key matches
// nothing.
bool folder_matches_excluded(std::string_view folder, const std::vector<std::string>& excluded_keys);

// Moves a stored key when a folder is renamed or moved: `new_prefix` when the
// key equals `old_prefix`; `new_prefix` + the rest when both are non-empty and
// the key starts with `old_prefix`; otherwise the key unchanged.
std::string reroot(std::string_view key, std::string_view old_prefix, std::string_view new_prefix);

}  // namespace kelo_core::folder_key
