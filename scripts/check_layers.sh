#!/usr/bin/env bash
# Fails when a source file includes a project header from a folder that its own
# folder does not build on. The layers, lowest first:
#   util <- platform <- pki <- keys/card, keys/pkcs12 <- keys
#                           <- protocol <- partners (over keys/pkcs12 as well)
# keys/guard (the PIN guard: what became of a PIN, the throttle of PIN attempts by
# caller and by key) stands on util alone, below the key backends and the protocol.
# The keys know nothing of the request record or the answer: a token takes a record
# of its own (keys/TokenRequest.h).
# keys/card/pkcs11 (the PKCS#11 core) stands below keys/card and uses nothing else.
#   <- message, xmlsig <- services <- app
# corvexia (the token basic library) stands apart: it builds on the PKCS#11 core and
# uses util's header-only helpers, nothing else of the agent.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

declare -A allowed=(
  [util]="util"
  [keys/guard]="keys/guard util"
  [corvexia]="corvexia keys/card/pkcs11 util"
  [platform]="platform util"
  [pki]="pki platform util"
  [protocol]="protocol keys/guard pki platform util"
  [keys/card/pkcs11]="keys/card/pkcs11"
  [keys/card]="keys/card keys/card/pkcs11 keys/guard corvexia pki platform util"
  [keys/pkcs12]="keys/pkcs12 keys/guard pki platform util"
  [partners]="partners keys/pkcs12 keys/guard protocol pki platform util"
  [keys]="keys keys/card keys/card/pkcs11 keys/pkcs12 keys/guard corvexia pki platform util"
  [message]="message pki platform util"
  [xmlsig]="xmlsig message pki platform util"
  [services]="services keys keys/card keys/card/pkcs11 keys/pkcs12 keys/guard partners message xmlsig corvexia protocol pki platform util"
  [app]="app services keys keys/card keys/card/pkcs11 keys/pkcs12 keys/guard partners message xmlsig corvexia protocol pki platform util"
)

status=0
for folder in "${!allowed[@]}"; do
  [[ -d "$folder" ]] || continue
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [[ -e "$file" ]] || continue
    while IFS= read -r included; do
      # The folder of the included header: keys/card/X.h -> keys/card, util/X.h -> util.
      dir="${included%/*}"
      case " ${allowed[$folder]} " in
        *" $dir "*) ;;
        *) echo "$file includes $included: $folder does not build on $dir" >&2; status=1 ;;
      esac
    done < <(sed -n 's/^#include "\([^"]*\/[^"]*\)".*/\1/p' "$file")
  done
done
exit $status
