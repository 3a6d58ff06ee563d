// Debian's firefox-esr under puppeteer-core over WebDriver BiDi, for the
// viewer tests that need a second browser. No browser is downloaded: the
// executable is Debian's.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const puppeteer = require("puppeteer-core");

const FIREFOX = "/usr/bin/firefox-esr";

// Autoplay without a gesture; host candidates as plain addresses (no mDNS
// names, which the sender cannot resolve); a fake device, should a page ask
// for one; and none of the services that phone home.
const PREFS = {
  "media.autoplay.default": 0,
  "media.autoplay.blocking_policy": 0,
  "media.peerconnection.ice.obfuscate_host_addresses": false,
  "media.navigator.permission.disabled": true,
  "media.navigator.streams.fake": true,
  "app.update.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "datareporting.healthreport.uploadEnabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.enabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "extensions.update.enabled": false,
  "browser.search.update": false,
  "network.http.http3.enable": false,
};

// A fresh browser with a fresh profile, removed when it closes.
async function launchFirefox() {
  if (!fs.existsSync(FIREFOX)) throw new Error(`${FIREFOX} is missing (scripts/setup.sh demo installs firefox-esr)`);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "cvchat-firefox-"));
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: FIREFOX,
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: PREFS,
    env: { ...process.env, MOZ_HEADLESS: "1" },
  });
  browser.once("disconnected", () => fs.rmSync(profile, { recursive: true, force: true }));
  return browser;
}

module.exports = { launchFirefox };
