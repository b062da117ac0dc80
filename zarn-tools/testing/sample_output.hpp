// Realistic tool output (unified log, ps, ifconfig, JSON) for the masking
// tests and benchmark, optionally with a secret planted every `every` bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::tools::testing {

inline std::string sample_output(std::size_t size, std::size_t secret_every = 0) {
  static constexpr std::array<std::string_view, 14> kLines = {
      "2024-05-14 09:12:01.532210+0200 0x2a1f     Default     0x0   412    0    "
      "securityd: [com.apple.securityd:keychain] SecKeychainSearchCopyNext: passed item 17\n",
      "2024-05-14 09:12:01.611004+0200 0x2a20     Error       0x0   88     0    "
      "kernel: (AppleACPIPlatform) ACPI: sleep state S3 not supported by firmware\n",
      "2024-05-14 09:12:02.001987+0200 0x2a44     Info        0x0   611    0    "
      "trustd: [com.apple.trustd:policy] OCSP responder returned status=good for token cache\n",
      "ann      1523   3.2  1.1 409823 183224   ??  S     9:02AM   0:41.22 "
      "/Applications/Slack.app/Contents/Frameworks/Slack Helper (Renderer).app/Contents/MacOS/"
      "Slack Helper (Renderer) --type=renderer --lang=en-US --enable-features=WebRTC "
      "--field-trial-handle=1718\n",
      "root       88   0.0  0.2 408112  12880   ??  Ss    8:58AM   0:02.10 /usr/libexec/logd\n",
      "_windowserver 145 7.5 0.9 41231 99210 ?? Ss 8:58AM 12:01.77 "
      "/System/Library/PrivateFrameworks/SkyLight.framework/Resources/WindowServer -daemon\n",
      "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
      "\toptions=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
      "\tether 3c:22:fb:12:9a:01\n",
      "\tinet6 fe80::1c8b:2f3a:9e11:7c02%en0 prefixlen 64 secured scopeid 0xe\n"
      "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "\tmedia: autoselect\n\tstatus: active\n",
      "  {\n    \"_name\" : \"Wi-Fi\",\n    \"spairport_current_network_information\" : {\n"
      "      \"_name\" : \"HomeNet\",\n      \"spairport_network_channel\" : \"44 (5GHz, "
      "80MHz)\",\n"
      "      \"spairport_security_mode\" : \"spairport_security_mode_wpa2_personal\"\n    },\n",
      "    \"spdisplays_resolution\" : \"2560 x 1600 Retina\",\n"
      "    \"keyboard_layout\" : \"U.S.\",\n    \"sppower_battery_cycle_count\" : 212,\n",
      "Filesystem     Size   Used  Avail Capacity iused ifree %iused  Mounted on\n"
      "/dev/disk3s1s1  460Gi   10Gi  201Gi     5%  404k  2.1G    0%   /\n",
      "2024-05-14 09:12:03.118334+0200 0x2a51     Default     0x0   733    0    "
      "mDNSResponder: [com.apple.mDNSResponder:Default] Resolved host api.example.com A "
      "93.184.216.34\n",
      "Process:               Safari [1234]\nPath:                  "
      "/Applications/Safari.app/Contents/MacOS/Safari\nException Type:        EXC_BAD_ACCESS "
      "(SIGSEGV)\n",
      "2024-05-14 09:12:04.500120+0200 0x2a60     Default     0x0   92     0    "
      "cfprefsd: (CoreFoundation) Loading Preferences From User CFPrefsD For Search List\n",
  };
  static constexpr std::array<std::string_view, 8> kSecrets = {
      "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789AB\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIz\n",
      "mysql -u root -phunter2secret -h db.internal\n",
      "\"password\": \"correct horse battery staple\",\n",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
      "url=https://admin:s3cr3t@db.example.com:5432/app\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB\n"
      "AAAAMwAAAAtzc2gtZWQyNTUxOQAAACDxq3v1\n-----END OPENSSH PRIVATE KEY-----\n",
      "curl -u deploy:Xy7pQ2mN https://ci.example.com/api\n",
  };
  std::string out;
  out.reserve(size + 256);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::size_t next_secret = secret_every, secret = 0;
  while (out.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out.append(kLines[(state >> 33) % kLines.size()]);
    if (secret_every != 0 && out.size() >= next_secret) {
      out.append(kSecrets[secret++ % kSecrets.size()]);
      next_secret += secret_every;
    }
  }
  out.resize(size);
  return out;
}

}  // namespace zarn::tools::testing
