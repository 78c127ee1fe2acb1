# Each runtime role's kit: what the role's mechanism gives every folder of the
# role (the role header's package, the catalogue and the helpers nearly every
# folder uses), said once here rather than in each folder's CMakeLists.txt.
# wispen_runtime_role adds a role's kit to every folder of that role, so a
# folder's DEPS list only what it uses beyond the kit; scripts/check-layering
# reads this file and checks each folder's includes against kit and DEPS.
# A kit holds only what every folder of its role may use: a package the layer
# check would refuse to one of them does not belong here.

# Hook files, plug-ins and extensions written through the shared editors; the
# tests run the installed hook command and compare the version it reports.
wispen_runtime_role_kit(ROLE install
  DEPS
    endpoint_hooks
    errors
    foreignfile
    json
    morvellanobserve_hookcmd
    runtimes_catalog
    sys
  TEST_DEPS
    json
    testutil
  TEST_DEFINITIONS
    WISPEN_TEST_VERSION="${WISPEN_VERSION}"
  TEST_NEEDS
    wispen-hooks)

# MCP server entries, edited in the runtime's JSON-with-comments settings.
wispen_runtime_role_kit(ROLE install/mcp
  DEPS
    errors
    jsonc
    mcpconnect_target
    runtimes_catalog)

# Telemetry settings: the OTLP configuration row over the detected settings
# file, written through the foreign-file editor.
wispen_runtime_role_kit(ROLE install/otel
  DEPS
    endpoint_harness_detect
    endpoint_harness_otelconfig
    errors
    foreignfile
    runtimes_catalog
    sys
  TEST_DEPS
    endpoint_harness
    endpoint_harness_detect
    json
    jsonc
    runtimes_discover
    testutil
    tomledit)

# Finding a runtime and its status, which includes whether its hooks are in.
wispen_runtime_role_kit(ROLE discover
  DEPS
    endpoint_harness_detect
    endpoint_hooks
    runtimes_catalog
    runtimes_install
    sys
  TEST_DEPS
    testutil)

# Session collectors over the shared sync, files and window, writing
# sanitised events to the runtime log, and their sweep rows.
wispen_runtime_role_kit(ROLE store
  DEPS
    crypto
    errors
    json
    morvellanobserve_capture
    morvellanobserve_event
    morvellanobserve_sanitize
    runtimelog_writer
    sessionfs
    sessionsweep
    sessionsync
    sessionwindow
    sys
  TEST_DEPS
    testutil)

wispen_runtime_role_kit(ROLE handoff
  DEPS
    handoff
    runtimes_catalog
  TEST_DEPS
    testutil)

wispen_runtime_role_kit(ROLE tokens
  DEPS
    runtimes_catalog
    tokens)

wispen_runtime_role_kit(ROLE ci
  DEPS
    ci
    errors
    runtimes_catalog)

wispen_runtime_role_kit(ROLE lifecycle
  DEPS
    endpoint_lifecycle
    runtimes_catalog)

wispen_runtime_role_kit(ROLE doctor
  DEPS
    endpoint_diagnostics_doctor
    runtimes_catalog
    runtimes_discover)

wispen_runtime_role_kit(ROLE telemetry
  DEPS
    otelcol_row
    runtimes_catalog)
