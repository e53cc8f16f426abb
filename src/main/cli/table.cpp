/*
 * Ties each sub-command's name and help text to the stream its log goes to and the function that
 * sets up its options. At start-up main walks the table and calls every add function, before it
 * knows which command was typed. After parsing it runs the action of the chosen one, having first
 * pointed the log at that row's stream. A new command therefore needs a row here and an add
 * function, and no change in main.
 */
#include <array>

#include "main/cli/command.hpp"

namespace tandrel::cli {

namespace {

using log::Stream;

// Row order is the order in which main registers the commands. An empty help text has a meaning:
// main hides such a command from `--help` and leaves it out of the names suggested for a typo, yet
// it still runs when typed in full. Stderr keeps the log out of stdout, where for instance
// `notebooks` prints its list for piping.
constexpr std::array kCommands{
    Command{"notebooks", "Log in and list the ship's notebooks", Stream::Stderr, add_notebooks},
    Command{"conflicts",
            "List the conflict files in the sync directory (paths relative to it); no ship needed",
            Stream::Stderr, add_conflicts},
    Command{"status",
            "Ask the running sync (or desktop app) what it is doing; exit 3 when none runs",
            Stream::Stderr, add_status},
    Command{"deletions",
            "List the deletions the running sync holds because they would remove much of a "
            "notebook, and their notes; --confirm deletes them on the other side too, --restore "
            "brings them back where they were deleted",
            Stream::Stderr, add_deletions},
    Command{"history",
            "List the earlier texts of a note file that were kept: replaced by the ship's text, "
            "replaced on the ship by a save here, deleted on either side",
            Stream::Stderr, add_history},
    Command{"restore",
            "Write a kept text back into a note file (the newest, or --version-id ID from tandrel "
            "history); with --deleted ID (from tandrel deleted) make a deleted note again. It "
            "then syncs like an edit",
            Stream::Stderr, add_restore},
    Command{"deleted", "List the notes deleted on either side whose texts are kept", Stream::Stderr,
            add_deleted},
    Command{"select",
            "Choose the notebooks to keep in sync, replacing the list: "
            "select ~zod/work ~zod/home, or select --none",
            Stream::Stderr, add_select},
    Command{"setup",
            "Connect a ship step by step: asks the ship URL and access code (logging in to check "
            "them), the notebooks to sync and the sync directory, then writes the configuration. "
            "Each step can be given as an option instead, for scripts; with all four nothing is "
            "asked. Answers are read from standard input, so they can be piped",
            Stream::Stderr, add_setup},
    Command{"login",
            "Save the configured ship's access code: asks for it without showing it, checks it "
            "by logging in, and keeps it in the desktop keyring (else in the owner-only "
            "configuration file). Read from standard input, so it can be piped",
            Stream::Stderr, add_login},
    // The log and the activity are what `tandrel sync` shows.
    Command{"sync",
            "Keep the sync directory and the selected notebooks in sync until "
            "Ctrl-C (SIGINT or SIGTERM); the log and activity go to stdout",
            Stream::Stdout, add_sync},
    // For scripts; not listed in --help.
    Command{"ship-url", "", Stream::Stderr, add_ship_url},
};

}  // namespace

// The span owns nothing, but the table is static, so the pointers to its rows that main keeps stay
// valid until the process ends.
std::span<const Command> commands() { return kCommands; }

}  // namespace tandrel::cli
