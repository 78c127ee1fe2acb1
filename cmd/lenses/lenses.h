// The `lenses` command group: the lens store commands (list, add, remove,
// show) and the tools for writing a lens (spec, lint, data, preview). The
// store, the lint, the lens data and the dashboard server live below
// internal/; these commands only parse flags, ask and print.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "internal/endpoint/dashboard/server/server.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/lens/lens_manifest.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewLensesCommand();

// The lens format document `lenses spec` prints, built into the program.
std::string_view LensSpecText();

inline constexpr std::string_view kLensNeedsYes =
    "a lens is code trusted with the full content of the traces it is shown; pass --yes to install it "
    "without a terminal to confirm";

// Whether standard input is a terminal; replaceable for tests.
bool defaultLensStdinIsTerminal();
inline std::function<bool()> lensStdinIsTerminal = defaultLensStdinIsTerminal;
// Where the install question reads its answer (standard input).
std::istream& defaultLensConfirmInput();
inline std::function<std::istream&()> lensConfirmInput = defaultLensConfirmInput;

// Asks on `err` whether to install the lens at `path` (as typed): refused
// without asking when standard input is no terminal or in a CI environment,
// "not installed" on any answer but yes.
Status confirmLensInstall(cli::Writer& err, std::string_view path,
                          const morvellanobserve::LensManifestV1& manifest);

// The dashboard server `lenses preview` runs, and the opener of --open.
inline std::function<Status(endpoint::dashboard::server::Options)> lensPreviewServe =
    endpoint::dashboard::server::ListenAndServe;
inline std::function<Status(std::string_view)> lensOpenBrowser = endpoint::dashboard::server::OpenBrowser;

}  // namespace wispen::cmd
