#pragma once
// Codex's newest request-user-input call that has no function-call output after
// it, read from the whole rollout file (streamed, never held whole); and where one
// tool call of a rollout stands.
#include <optional>
#include <string>
#include <vector>

namespace flarepost {

struct CodexUserInputTranscript {
  struct Option {
    std::string label;
    std::optional<std::string> description;
    bool operator==(const Option&) const = default;
  };

  struct Question {
    std::optional<std::string> id;
    std::optional<std::string> header;
    std::string text;
    std::vector<Option> options;  // at least one
    bool multiSelect = false;
    // One text per option ("label — description"), then "输入回答".
    std::vector<std::string> displayOptions() const;
    bool operator==(const Question&) const = default;
  };

  struct Pending {
    std::string callId;
    std::vector<Question> questions;
    bool operator==(const Pending&) const = default;
  };

  static std::optional<Pending> pending(const std::optional<std::string>& path);
  static std::optional<Pending> pending(const std::vector<std::string>& lines);
  // False without a path.
  static bool injectionStillWarranted(const std::optional<std::string>& path);

  // A tool call of the rollout, by call id: absent, waiting for its output, or answered by
  // one; unreadable when the file cannot be opened or read (no path, missing, not a regular
  // file, a failed read), since the call may be there. A line that is not UTF-8 is passed
  // over, as Codex passes it over when it resumes the thread.
  enum class CallState { absent, awaitingOutput, answered, unreadable };
  static CallState callState(const std::optional<std::string>& path, const std::string& callId);
};

}  // namespace flarepost
