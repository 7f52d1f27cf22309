# Sourced by the set-up scripts: installs the Debian packages the project
# needs, asking apt only when something is missing.

PAXLET_BUILD_PACKAGES=(
  build-essential cmake pkg-config git python3 openssl
  libssl-dev libcjson-dev libp11-kit-dev libgtk-3-dev libxml2-dev
)
PAXLET_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  openssl softhsm2 opensc gnutls-bin libengine-pkcs11-openssl p11-kit xxd valgrind
  libnss3-tools libnss3-dev
  xvfb xdotool xauth imagemagick fonts-noto-cjk fonts-dejavu-core
  chromium firefox-esr
  debhelper dpkg-dev lintian fakeroot
)

# npm runs the page library's checks (tests/package). A Node.js that brings
# its own npm is kept as it is.
paxlet_install_node() {
  command -v npm >/dev/null 2>&1 || paxlet_install_packages nodejs npm
}

paxlet_install_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
