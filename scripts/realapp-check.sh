#!/usr/bin/env bash
# A real web application behind the proxy: WordPress (Debian's package) on
# Apache with MariaDB, driven by headless Chromium as a visitor and as an
# administrator, once straight against Apache and once through brivel-proxy
# in block mode with the core rule pack and the quick-start DLP settings.
# Prints a table (flow, straight, proxied, notes) and the proxy's refusals;
# exits 1 when a flow that works straight fails through the proxy.
#
#   bash scripts/realapp-check.sh [build-dir]
#
# Needs root (apt-get, Apache's and MariaDB's service users). Installs what
# is missing; everything else (database, uploads, configuration, secrets)
# lives in a temporary directory removed on exit, apart from one WordPress
# host file under /etc/wordpress and one /etc/hosts line for the site's name,
# also removed on exit. Nothing is started
# as a system service. The default test suite does not run it: it takes about
# 3.5 minutes once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
build="${1:-build}"

if [ "$(id -u)" -ne 0 ]; then
  echo "realapp-check: run as root (it installs packages and starts Apache and MariaDB)" >&2
  exit 2
fi

appPort=18600     # Apache with WordPress
proxyPort=18601   # brivel-proxy, forwarding the client's Host
plainPort=18602   # brivel-proxy with the upstream's own Host (redirect rewriting)
metricsPort=18603
# The site has a name, as a site behind a proxy does: addressed as
# 127.0.0.1, its own address (a loopback URL) would appear in its login
# redirects and in WordPress's calls to itself and read as an SSRF attempt.
siteName=realapp.brivel.test
hostsMark="# brivel realapp-check"

PACKAGES=(
  wordpress wordpress-theme-twentytwentythree php-mysql php-gd php-mbstring php-xml
  apache2 libapache2-mod-php mariadb-server mariadb-client
  chromium chromium-driver python3-selenium curl
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "realapp-check: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$build/brivel-proxy" ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$repo"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j2 brivel-proxy >/dev/null
fi
proxyBin="$(cd "$build" && pwd)/brivel-proxy"

for port in $appPort $proxyPort $plainPort $metricsPort; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "realapp-check: port $port is in use (a previous run still going?)" >&2
    exit 2
  fi
done

# WordPress as Debian packages it picks /etc/wordpress/config-NAME.php from
# the WORDPRESS_CONFIG variable that Apache sets; a name of our own leaves any
# real site on this machine alone.
wpName="brivel-realapp"
wpConfig="/etc/wordpress/config-$wpName.php"

work="$(mktemp -d /tmp/realapp.XXXXXX)"
# Apache's children run as www-data and must reach the document tree, the
# uploads and the database socket; the secrets inside stay 0600/0640.
chmod 0755 "$work"
pids=()
cleanup() {
  local rc=$?
  trap "" INT TERM
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -f "$wpConfig"
  if [ -n "${addedHost:-}" ]; then
    # Rewritten in place: /etc/hosts is often a mount point that a rename cannot replace.
    grep -v " $hostsMark\$" /etc/hosts > "$work/hosts" && cat "$work/hosts" > /etc/hosts
  fi
  if [ -n "${KEEP_WORK:-}" ]; then echo "realapp-check: kept $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a TCP port accepts, or gives up after 30 s.
await_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "realapp-check: nothing listens on port $1" >&2
  return 1
}

if ! getent hosts "$siteName" >/dev/null; then
  addedHost=1
  printf '127.0.0.1 %s %s\n' "$siteName" "$hostsMark" >> /etc/hosts
fi

random_secret() { head -c 24 /dev/urandom | base64 | tr -d '/+=' ; }

# --- MariaDB: a private instance on a socket in the work directory ---------
mkdir -p "$work/db" "$work/run"
chown mysql:mysql "$work/db" "$work/run"
mariadb-install-db --user=mysql --datadir="$work/db" --auth-root-authentication-method=socket \
  --skip-test-db >"$work/mariadb-install.log" 2>&1
dbSock="$work/run/mysqld.sock"
mariadbd --user=mysql --datadir="$work/db" --socket="$dbSock" --skip-networking \
  --pid-file="$work/run/mysqld.pid" --log-error="$work/run/mariadb.log" 2>"$work/mariadb-stderr.log" &
pids+=($!)
for _ in $(seq 300); do [ -S "$dbSock" ] && break; sleep 0.1; done
dbPassword="$(random_secret)"
mariadb --socket="$dbSock" -u root <<SQL
CREATE DATABASE wordpress CHARACTER SET utf8mb4;
CREATE USER 'wordpress'@'localhost' IDENTIFIED BY '$dbPassword';
GRANT ALL PRIVILEGES ON wordpress.* TO 'wordpress'@'localhost';
SQL

# --- WordPress ---------------------------------------------------------------
content="$work/wp-content"
mkdir -p "$content/uploads" "$content/mu-plugins"
ln -s /usr/share/wordpress/wp-content/themes "$content/themes"
ln -s /usr/share/wordpress/wp-content/plugins "$content/plugins"
# The visitor flow posts a comment straight and then through the proxy from
# the same address within seconds: WordPress's flood guard would refuse the
# second whatever sits in front.
cat > "$content/mu-plugins/realapp-check.php" <<'PHP'
<?php
add_filter('comment_flood_filter', '__return_false');
PHP
chown -R www-data:www-data "$content/uploads"

authKeys=""
for key in AUTH_KEY SECURE_AUTH_KEY LOGGED_IN_KEY NONCE_KEY AUTH_SALT SECURE_AUTH_SALT LOGGED_IN_SALT NONCE_SALT; do
  authKeys+="define('$key', '$(random_secret)');"$'\n'
done
# The site answers under the name the browser used, among the addresses of
# this check only (a Host header is the client's to choose); the proxy that
# sends the upstream's own Host makes it answer as 127.0.0.1.
install -m 0640 -o root -g www-data /dev/null "$wpConfig"
cat > "$wpConfig" <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', '$dbPassword');
define('DB_HOST', 'localhost:$dbSock');
define('WP_CONTENT_DIR', '$content');
\$realapp_hosts = array('127.0.0.1:$appPort', '$siteName:$appPort', '$siteName:$proxyPort', '$siteName:$plainPort');
\$realapp_host = isset(\$_SERVER['HTTP_HOST']) && in_array(\$_SERVER['HTTP_HOST'], \$realapp_hosts, true)
  ? \$_SERVER['HTTP_HOST'] : '127.0.0.1:$appPort';
define('WP_HOME', 'http://' . \$realapp_host);
define('WP_SITEURL', 'http://' . \$realapp_host);
define('WP_CONTENT_URL', 'http://' . \$realapp_host . '/wp-content');
define('FS_METHOD', 'direct');
define('DISALLOW_FILE_EDIT', true);
$authKeys
PHP

# --- Apache: its own configuration, in the foreground ------------------------
mods=/usr/lib/apache2/modules
cat > "$work/apache.conf" <<APACHE
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:$appPort
PidFile $work/apache.pid
ErrorLog $work/apache-error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dir_module $mods/mod_dir.so
LoadModule env_module $mods/mod_env.so
LoadModule mime_module $mods/mod_mime.so
LoadModule filter_module $mods/mod_filter.so
LoadModule deflate_module $mods/mod_deflate.so
LoadModule php_module $mods/libphp8.2.so
TypesConfig /etc/mime.types
LogFormat "%h \"%r\" %>s %B \"%{Host}i\" \"%{Range}i\" \"%{Accept-Encoding}i\"" realapp
CustomLog $work/apache-access.log realapp
# As Debian's Apache does: text goes out compressed to clients that ask.
AddOutputFilterByType DEFLATE text/html text/plain text/xml text/css text/javascript application/javascript application/json application/rss+xml application/xml
DocumentRoot /usr/share/wordpress
DirectoryIndex index.php index.html
Alias /wp-content $content
SetEnv WORDPRESS_CONFIG $wpName
<FilesMatch "\.php\$">
  SetHandler application/x-httpd-php
</FilesMatch>
php_admin_value upload_max_filesize 32M
php_admin_value post_max_size 34M
php_admin_value memory_limit 256M
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory /usr/share/wordpress>
  Require all granted
</Directory>
<Directory $content>
  Require all granted
</Directory>
<Directory $content/uploads>
  php_admin_flag engine off
</Directory>
APACHE
# A session of its own: Apache stops by signalling its whole process group,
# which would otherwise include this script.
setsid apache2 -f "$work/apache.conf" -DFOREGROUND &
pids+=($!)
await_port $appPort

adminPassword="$(random_secret)"
install -m 0600 /dev/null "$work/admin-password"
printf '%s' "$adminPassword" > "$work/admin-password"
# WordPress's own installer, as a first visit would run it.
install_code=$(curl -s -o "$work/install.html" -w '%{http_code}' \
  --data-urlencode "weblog_title=Brivel check blog" --data-urlencode "user_name=admin" \
  --data-urlencode "admin_password@$work/admin-password" --data-urlencode "admin_password2@$work/admin-password" \
  --data-urlencode "pw_weak=1" --data-urlencode "admin_email=admin@example.com" --data-urlencode "blog_public=0" \
  "http://127.0.0.1:$appPort/wp-admin/install.php?step=2")
if [ "$install_code" != 200 ] || ! grep -q 'Success' "$work/install.html"; then
  echo "realapp-check: WordPress did not install (HTTP $install_code); see $work/install.html" >&2
  KEEP_WORK=1
  exit 1
fi

# --- brivel-proxy: block mode, the core rule pack, the quick-start DLP ------
# The body limit matches the application's upload limit (32M above), as an
# operator puts it for a site that takes uploads of that size.
# The core pack, and the one exclusion an operator adds for the editor: a
# post's text quotes SQL, shell and HTML, and saving it must not be refused.
# Only the content field of the posts and pages routes is excepted.
mkdir -p "$work/rules"
cp "$repo"/rules/*.yaml "$work/rules/"
cat > "$work/rules/99-wordpress-editor.yaml" <<'YAML'
exclusions:
  - name: wordpress editor content
    path_regex: '(/index\.php)?/wp-json/wp/v2/(posts|pages)(/[0-9]+)?(/autosaves)?'
    methods: [POST, PUT]
    tags: [sqli, xss, rce, lfi]
    locations: ['json:content']
YAML

write_proxy_config() { # FILE PORT PRESERVE_HOST [METRICS]
  cat > "$1" <<YAML
brivel:
  listen_addr: "127.0.0.1:$2"
  upstreams:
    - name: wordpress
      url: http://127.0.0.1:$appPort
      preserve_host: $3
      health_check:
        path: /wp-includes/images/blank.gif
        interval: 5s
        timeout: 2s
  engine:
    mode: block
    anomaly_threshold: 15
    rules_dir: $work/rules/
    max_body_size: 32MiB
  dlp:
    default_action: log
    detectors:
      private_key: block
      payment_card: mask
    # The editor shows what it will save: its pages and the REST API it saves
    # through are left unmasked (the detectors still log there).
    mask_exempt_paths: [/wp-admin/, /wp-json/, /index.php/wp-json/]
YAML
  if [ -n "${4:-}" ]; then
    printf '  metrics:\n    enabled: true\n    listen_addr: "127.0.0.1:%s"\n    path: /metrics\n' "$4" >> "$1"
  fi
}
write_proxy_config "$work/proxy.yaml" $proxyPort true $metricsPort
write_proxy_config "$work/proxy-plain.yaml" $plainPort false
"$proxyBin" validate -config "$work/proxy.yaml" >/dev/null
"$proxyBin" serve -log-level debug -config "$work/proxy.yaml" > "$work/proxy.log" 2>&1 &
pids+=($!)
"$proxyBin" serve -log-level debug -config "$work/proxy-plain.yaml" > "$work/proxy-plain.log" 2>&1 &
pids+=($!)
await_port $proxyPort
await_port $plainPort

# --- the flows -----------------------------------------------------------------
start=$(date +%s)
set +e
/usr/bin/python3 -B scripts/realapp/drive.py \
  --straight "http://$siteName:$appPort" --proxied "http://$siteName:$proxyPort" \
  --plain-proxy "http://$siteName:$plainPort" \
  --user admin --password-file "$work/admin-password" --work "$work" --db-socket "$dbSock"
rc=$?
set -e
echo
echo "Flows took $(( $(date +%s) - start )) s."

# What the proxies refused or cut, with the rule ids and paths.
echo
echo "Proxy records at WARN and above (forwarding the client's Host):"
grep -E 'level=(WARN|ERROR)' "$work/proxy.log" || echo "  none"
echo "Proxy records at WARN and above (upstream's own Host):"
grep -E 'level=(WARN|ERROR)' "$work/proxy-plain.log" || echo "  none"
echo "Rule matches below the threshold:"
grep -hE 'below the anomaly threshold' "$work/proxy.log" "$work/proxy-plain.log" | sed 's/^/  /' || echo "  none"
# Masking rewrites what the application sent: where it happened is worth
# reading whether or not a flow failed.
echo "Responses masked by the DLP detectors (count, path, detectors):"
sed -n 's/.*msg="response masked by DLP detectors".* path=\([^ ]*\).* detectors=\(.*\)$/\1 \2/p' \
  "$work/proxy.log" | sort | uniq -c | sed 's/^/  /'
echo "Detector matches only logged (count, path, content type):"
sed -n 's/.*msg="DLP detectors matched; not masked in this content type (logged only)".* path=\([^ ]*\) content_type=\([^ ]*\).*/\1 \2/p' \
  "$work/proxy.log" | sort | uniq -c | sed 's/^/  /'
echo "Verdicts:"
curl -s "http://127.0.0.1:$metricsPort/metrics" | grep -E '^brivel_(requests|rule_matches)_total' | grep -v ' 0$' | sed 's/^/  /' || true
exit $rc
