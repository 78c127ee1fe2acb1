#!/bin/sh
# Sets the Wazuh dashboard's default Discover columns to the fields of Wispen
# endpoint events. Run it with sh.
#
# Settings (environment):
#   WAZUH_DASHBOARD_URL       default https://localhost
#   WAZUH_DASHBOARD_USER      default admin
#   WAZUH_DASHBOARD_PASSWORD  required (no default)
#
# The password is never printed and reaches curl only through a configuration
# read on standard input, never its command line. The dashboard's certificate
# is not verified (its default certificate is self-signed).
set -eu

WAZUH_DASHBOARD_URL="${WAZUH_DASHBOARD_URL:-https://localhost}"
WAZUH_DASHBOARD_USER="${WAZUH_DASHBOARD_USER:-admin}"
# Under set -u an unset password stops the script here.
password="$WAZUH_DASHBOARD_PASSWORD"

nl='
'
case "$WAZUH_DASHBOARD_USER$password" in
  *"$nl"*)
    echo "WAZUH_DASHBOARD_USER and WAZUH_DASHBOARD_PASSWORD must be single lines" >&2
    exit 2
    ;;
esac

# A value as the inside of a double-quoted curl configuration string.
curl_quote() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

umask 077
work="$(mktemp -d "${TMPDIR:-/tmp}/wispen-wazuh.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' HUP INT TERM

status="$(
  printf 'user = "%s:%s"\n' "$(curl_quote "$WAZUH_DASHBOARD_USER")" "$(curl_quote "$password")" |
    curl -sS -k -K - -X POST \
      -H 'osd-xsrf: wispen' -H 'Content-Type: application/json' \
      --data '{"value":["timestamp","agent.name","rule.description","rule.level","rule.id","data.event.action","data.prompt.text","data.message","data.harness.name","data.model","data.repository","data.command","data.file","data.session.id","data.session.working_directory"]}' \
      -o "$work/reply" -w '%{http_code}' \
      "$WAZUH_DASHBOARD_URL/api/opensearch-dashboards/settings/defaultColumns" || true
)"
password=""

cat "$work/reply" 2>/dev/null || true
case "$status" in
  2*) ;;
  *)
    echo
    echo "Wazuh dashboard answered HTTP $status; default columns not applied" >&2
    exit 1
    ;;
esac
echo
echo "Wispen Wazuh default columns applied to $WAZUH_DASHBOARD_URL"
