#pragma once
// Names of terminal applications and the bundle identifiers of terminals and editors.
#include <array>
#include <string_view>

namespace vireo_drover::terminal::registry {

inline constexpr std::array<std::string_view, 46> kTerminalNames{
    "Terminal",    "iTerm2",      "iTerm",           "Ghostty",         "Alacritty",  "kitty",
    "Hyper",       "Warp",        "Wave",            "Wave Terminal",   "waveterm",   "WezTerm",
    "Tabby",       "Windows Terminal", "WindowsTerminal", "WindowsTerminal.exe", "OpenConsole", "OpenConsole.exe",
    "conhost",     "conhost.exe", "wt",              "wt.exe",          "Command Prompt", "cmd",
    "cmd.exe",     "PowerShell",  "powershell",      "powershell.exe",  "pwsh",       "pwsh.exe",
    "Rio",         "Contour",     "foot",            "st",              "urxvt",      "xterm",
    "Code",        "Code - Insiders", "Cursor",      "Windsurf",        "zed",        "cmux",
    "Kaku",        "kaku",        "Zellij",          "zellij"};

// Kaku's own identifier as its publisher ships it is not known here, so only the
// identifiers that are known stand in the list.
inline constexpr std::array<std::string_view, 17> kTerminalBundleIds{
    "com.apple.Terminal",
    "com.googlecode.iterm2",
    "com.mitchellh.ghostty",
    "io.alacritty",
    "org.alacritty",
    "net.kovidgoyal.kitty",
    "co.zeit.hyper",
    "dev.warp.Warp-Stable",
    "dev.commandline.waveterm",
    "com.github.wez.wezterm",
    "com.microsoft.VSCode",
    "com.microsoft.VSCodeInsiders",
    "com.todesktop.230313mzl4w4u92",
    "com.exafunction.windsurf",
    "dev.zed.Zed",
    "com.kapeli.kaku",
    "com.cmuxterm.app",
};

// True when a terminal name equals the name or stands in it as a whole word (neighbours
// are no ASCII letters or digits), ASCII case ignored: ".../iTerm2" and "wezterm-gui" are
// terminals, "-zsh" and "test" are not.
bool is_terminal(std::string_view name);

}  // namespace vireo_drover::terminal::registry
