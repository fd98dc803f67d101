#!/usr/bin/env bash
# The Group Policy templates made from the launcher's policy table: well-formed (xmllint), in step
# with the table (check_admx.py), and the check itself refuses a template that drifted.
#   policy_templates_test.sh <repo root> <work dir>
set -euo pipefail
repo=$1
work=$2
here="$repo/installer/policy"
table="$repo/launcher/src/base/policy_table.inc"
rm -rf "$work"
mkdir -p "$work"
python3 "$here/make_admx.py" --table "$table" --out "$work/out"
xmllint --noout "$work/out/varnel2.admx" "$work/out/en-US/varnel2.adml"
python3 "$here/check_admx.py" --table "$table" --admx "$work/out/varnel2.admx" \
  --adml "$work/out/en-US/varnel2.adml"

# Each drift the check must see: another key, another type, a value the launcher does not read,
# a missing policy, a missing string, a cut file.
drifts=(
  's/SOFTWARE\\Policies\\Varnel2/SOFTWARE\\Policies\\Varnel/'
  's/<decimal value="1"\/><\/enabledValue>/<decimal value="2"\/><\/enabledValue>/'
  's/valueName="SendInstallId"/valueName="SendInstallID"/'
  '/<policy name="ProxyPacUrl"/,/<\/policy>/d'
  's/\$(string.UpdateBaseUrl)/$(string.UpdateMirror)/'
  '$d'
)
for drift in "${drifts[@]}"; do
  sed "$drift" "$work/out/varnel2.admx" >"$work/drifted.admx"
  if cmp -s "$work/drifted.admx" "$work/out/varnel2.admx"; then
    echo "drift '$drift' changed nothing" >&2
    exit 1
  fi
  if python3 "$here/check_admx.py" --table "$table" --admx "$work/drifted.admx" \
    --adml "$work/out/en-US/varnel2.adml" 2>/dev/null; then
    echo "the check passed a template drifted by '$drift'" >&2
    exit 1
  fi
done
echo "policy templates: in step with the launcher's table"
