#!/usr/bin/env bash
# The providers' failures through quorvane-invoke, as a user's actions meet them: a refused token,
# a token whose service then fails, a refused refresh before an IMAP run, an unreadable token
# reply. Every command must fail with a text, and no password, access or refresh token, client
# secret or authorization code may appear in what the program printed, logged or wrote.
# Usage: invoke_secrets_test.sh QUORVANE_INVOKE QO_FAKE_PROVIDER
set -euo pipefail
invoke=$1
fake=$2
dir=$(mktemp -d)
trap 'exec 3>&-; wait 2>/dev/null; rm -rf "$dir"' EXIT
secrets=(PW-secret-31c CS-secret-9f2 RT-secret-77a GT-secret-5d0 CODE-secret-e41)
cat >"$dir/replies.json" <<'JSON'
[{"method":"POST","path":"/t-refused/oauth2/v2.0/token","status":401,
  "body":{"error":"invalid_client","error_description":"AADSTS7000215"}},
 {"method":"POST","path":"/t-ok/oauth2/v2.0/token","status":200,
  "body":{"access_token":"GT-secret-5d0","expires_in":"soon"}},
 {"method":"GET","path":"/v1.0/users/ann%40x.org/mailFolders","status":503,
  "body":{"error":{"code":"ServiceUnavailable","message":"try later"}}},
 {"method":"GET","path":"/v1.0/users/ann%40x.org/mailFolders/msgfolderroot","status":503,
  "body":{"error":{"code":"ServiceUnavailable","message":"try later"}}},
 {"method":"GET","path":"/v1.0/me/events","status":429,"body":"slow down","content_type":"text/plain"},
 {"method":"POST","path":"/token","status":400,"body":{"error":"invalid_grant"}},
 {"method":"POST","path":"/zoho/oauth/v2/token","status":500,"body":"<html>oops</html>",
  "content_type":"text/html"}]
JSON
# Standard input stays open on fd 3 until the end; closing it stops the fake.
exec 3> >("$fake" "$dir/replies.json" >"$dir/port")
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -n1 "$dir/port")"
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export QO_MICROSOFT_LOGIN_BASE_URL=$base QO_MICROSOFT_GRAPH_BASE_URL=$base
export QO_GOOGLE_OAUTH_BASE_URL=$base QO_GOOGLE_CALENDAR_BASE_URL=$base
export QO_ZOHO_ACCOUNTS_BASE_URL=$base/zoho
filters='{"removeDuplicates":false,"excludeAttachments":false,"excludeEmptyFolders":false,
  "namingConvention":"Original","isDateFilterEnabled":false,"searchFrom":"","searchTo":"",
  "searchSubject":"","combineIntoSingleFile":false,"splitPstMbox":false,"splitSizeBytes":0,
  "maintainFolderTree":true,"deltaMigration":false}'
graph() {  # a Microsoft account of tenant $1, with every secret, as run arguments
  echo '"sourceServer":"outlook.office365.com","sourcePort":993,"sourceUser":"ann@x.org",
    "sourcePass":"PW-secret-31c","sourceSsl":true,"sourceTenantId":"'"$1"'",
    "sourceClientId":"cid","sourceClientSecret":"CS-secret-9f2","sourceRefreshToken":"RT-secret-77a"'
}
google='"sourceServer":"127.0.0.1","sourcePort":1,"sourceUser":"bo@x.org","sourcePass":"PW-secret-31c",
  "sourceSsl":false,"sourceClientId":"cid","sourceClientSecret":"CS-secret-9f2",
  "sourceRefreshToken":"RT-secret-77a"'
target='"targetServer":"127.0.0.1","targetPort":1,"targetUser":"cy@x.org","targetPass":"PW-secret-31c",
  "targetSsl":false'
export_args() {  # the source's arguments, then the folders
  echo '{'"$1"',"folders":'"$2"',"format":"eml","outputPath":"'"$dir/out"'","filters":'"$filters"'}'
}
cases=(
  "a refused token|run_export|$(export_args "$(graph t-refused)" '["Inbox"]')"
  "the Graph service unavailable|run_export|$(export_args "$(graph t-ok)" '["Inbox"]')"
  "a throttled calendar listing|run_export|$(export_args "$(graph t-ok)" '["virtual_calendar"]')"
  "the folders of a Graph account|login_imap|{\"server\":\"outlook.office365.com\",\"port\":993,
    \"user\":\"ann@x.org\",\"pass\":\"PW-secret-31c\",\"useSsl\":true,\"tenantId\":\"t-ok\",
    \"clientId\":\"cid\",\"clientSecret\":\"CS-secret-9f2\"}"
  "a refused refresh before IMAP|run_migration|{$google,$target,\"folders\":[\"INBOX\"],
    \"targetLabel\":\"Copy\",\"filters\":$filters}"
  "an unreadable token reply|exchange_oauth_token|{\"provider\":\"zoho:com\",
    \"code\":\"CODE-secret-e41\",\"clientId\":\"cid\",\"clientSecret\":\"CS-secret-9f2\",
    \"redirectUri\":\"https://r/cb\"}"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' what command args <<<"$c" || true
  rm -rf "$dir/out"
  mkdir -p "$dir/out"
  set +e
  "$invoke" "$command" "$args" >"$dir/stdout" 2>"$dir/stderr"
  code=$?
  set -e
  if [ "$code" -ne 1 ] || ! grep -q '^ERR ' "$dir/stdout"; then
    echo "$what: expected a failure, got exit $code:"
    cat "$dir/stdout"
    failed=1
  fi
  for s in "${secrets[@]}"; do
    if grep -rqF -- "$s" "$dir/stdout" "$dir/stderr" "$dir/data" "$dir/out"; then
      echo "$what: $s appears in:"
      grep -rlF -- "$s" "$dir/stdout" "$dir/stderr" "$dir/data" "$dir/out"
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] && echo "every failure kept the secrets out"
exit "$failed"
