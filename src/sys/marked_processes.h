// Finding what a command started by a mark in its environment: a command that runs scripts
// gives each of them a mark of its own (a random word it also records where the next command of
// its family looks), every process a script starts inherits it, and once the command is proven
// gone the next one ends every process of our own user that still carries the mark. A process
// that replaced its environment, or whose environment cannot be read, is out of reach.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The variable that carries the marks, a comma-separated list of them.
inline constexpr std::string_view kMarkVariable = "KELVO_MARK";

// Whether a word can be a mark: 8 to 64 letters, digits and "-". A record's word that is not one
// names no process.
bool is_mark(std::string_view word);

// The variable's value for the scripts of a command whose mark is `mark`: the marks this
// process inherited, then `mark`, so that a command started by another one's script stays
// within reach of both.
std::string marks_for_children(std::string_view mark);

// Whether an environment as /proc gives it (entries each ended by a NUL) carries `mark`.
bool environment_carries(std::string_view environ, std::string_view mark);

// Kills with SIGKILL every process of our own user but this one whose environment carries
// `mark`, with the process group it leads, and looks again until none is left (or it has looked
// many times): once it returns, what it found has ended. Nothing for a word that is no mark, or
// where /proc does not number processes as this process sees them.
void kill_marked(std::string_view mark);

}  // namespace kelvo
