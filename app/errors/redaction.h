// Redaction of texts that may leave the computer in a fault report: the app
// folder, file paths and, with this device's store at hand, room names,
// people's names and nicknames and the names of files in messages.
// Identifiers are hidden before this runs (scrub.h). Nothing here fails;
// a store read that fails only leaves its names out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app {

inline constexpr std::string_view kAppFolderWord = "the app's folder";
inline constexpr std::string_view kRoomWord = "a room";
inline constexpr std::string_view kSomeoneWord = "someone";
inline constexpr std::string_view kFileWord = "a file";
inline constexpr std::string_view kPathWord = "a path";

// A text to find and the word that takes its place.
struct Replacement {
  std::string needle;
  std::string_view word;  // one of the words above
};

// Replaces the listed texts in one left-to-right pass: at each position the
// longest needle standing there wins, and among equally long ones the first
// listed; empty needles are ignored; replaced text is never searched again.
// Matching is by bytes and walks a sorted index of the needles, so its cost
// grows with the text and the log of the needle count, not their product.
std::string replace_listed_texts(std::string_view text, const std::vector<Replacement>& pairs);

// Replaces file paths (a drive letter with ":\", "\\", "~/" or "/" and then
// no white space, quote, ")", "]" or ",") that follow the start of the text,
// white space or one of ' " ( = [ , by "a path"; a path of 2 bytes stays.
std::string redact_paths(std::string_view text);

// The folder text becomes "the app's folder", then paths are redacted.
std::string redact_app_folder(const std::filesystem::path& app_folder, std::string_view text);

// Every needle redact_report_text replaces, in its order: the store's
// folder, then per room its name, this account's name there, the names of
// its display-name records and their people's nicknames, its members' names
// and nicknames; this account's display name and nickname; the names of
// message files. Reads the store; the caller has it to itself.
std::vector<Replacement> report_redaction_pairs(const core::store::Store& store);

// replace_listed_texts with report_redaction_pairs, then redact_paths.
std::string redact_report_text(const core::store::Store& store, std::string_view text);

}  // namespace nolvane::app
