#!/usr/bin/env bash
# exchange_oauth_token through quorvane-invoke, against the fake provider run as a process.
# Usage: invoke_exchange_test.sh QUORVANE_INVOKE QO_FAKE_PROVIDER
set -euo pipefail
invoke=$1
fake=$2
dir=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$dir"' EXIT
cat >"$dir/replies.json" <<'JSON'
[{"method":"POST","path":"/tenant%2Fx/oauth2/v2.0/token","status":400,
  "body":{"error":"invalid_grant","error_description":"AADSTS70008"}}]
JSON
# Standard input stays open on fd 3 until the end; closing it stops the fake.
exec 3> >("$fake" "$dir/replies.json" "$dir/requests.jsonl" >"$dir/port")
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(head -n1 "$dir/port")
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
out=$(QO_MICROSOFT_LOGIN_BASE_URL="http://127.0.0.1:$port" "$invoke" exchange_oauth_token \
  '{"provider":"office365","code":"c0de","clientId":"cid","clientSecret":"sec","redirectUri":"https://r/cb","tenantId":"tenant/x"}')
expected='OK {"error":"invalid_grant","error_description":"AADSTS70008"}'
if [ "$out" != "$expected" ]; then
  echo "unexpected reply: $out"
  exit 1
fi
exec 3>&-
for _ in $(seq 100); do grep -q grant_type "$dir/requests.jsonl" 2>/dev/null && break; sleep 0.05; done
grep -q '"body":"client_id=cid&code=c0de&redirect_uri=https%3A%2F%2Fr%2Fcb&grant_type=authorization_code&client_secret=sec"' \
  "$dir/requests.jsonl" || { echo "form not as expected:"; cat "$dir/requests.jsonl"; exit 1; }
echo "exchange_oauth_token reached the fake provider"
