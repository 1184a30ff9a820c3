#!/bin/sh
# The browser of the sign-in tests: started by the engine with the provider's page, it does
# what $VELDRUNE_TEST_BROWSER_DIR/mode says and keeps what it saw in that folder.
#   follow       follows the page's redirects back to the engine
#   wrong-state  first asks the engine for a site icon and for "/" with another state
#   idle         stays away (the person closed the tab)
dir=$VELDRUNE_TEST_BROWSER_DIR
url=$1
printf '%s\n' "$url" > "$dir/url.tmp" && mv "$dir/url.tmp" "$dir/url"
mode=$(cat "$dir/mode" 2>/dev/null)
case $mode in
  idle) exit 0 ;;
  wrong-state)
    back=$(curl -sS --max-time 20 -o /dev/null -w '%{redirect_url}' "$url")
    base=${back%%\?*}
    curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "${base}favicon.ico" > "$dir/stray"
    curl -sS --max-time 20 -o "$dir/mismatch.html" "${base}?code=forged&state=forged"
    curl -sS --max-time 20 -o "$dir/page.html" "$back"
    ;;
  *) curl -sS -L --max-time 20 -o "$dir/page.html" "$url" ;;
esac
touch "$dir/done"
