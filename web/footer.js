// The footer: the application's version, the check for a newer release of it, and
// the links to the download page and the website.

import { appVersion, invoke } from './shell.js';
import { showToast } from './ui.js';

export const WEBSITE_HOST = 'quorvane.com';
export const DOVRA_DOWNLOAD_PAGE = 'https://quorvane.com/en/fun-stuff/quorvane-dovra';
export const VERSION_CHECK_DELAY_MS = 20000;

const footerEl = document.querySelector('.app-footer');
const appVersionEl = document.getElementById('app-version');
const dovraUpdateLink = document.getElementById('dovra-update-link');
const websiteLink = document.getElementById('website-link');

export function parseVersionParts(version) {
  return String(version).trim().replace(/^[vV]/, '').split('.').map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isNaN(n) ? 0 : n;
  });
}

export function isNewerVersion(latest, current) {
  const a = parseVersionParts(latest);
  const b = parseVersionParts(current);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i += 1) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x > y) return true;
    if (x < y) return false;
  }
  return false;
}

// An absolute http: or https: address with a host, as the native side requires too.
export function isWebUrl(text) {
  if (typeof text !== 'string' || text.trim() === '') return false;
  try {
    const url = new URL(text.trim());
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

function showDovraUpdateAvailable(latestVersion, releasePage) {
  const version = String(latestVersion).replace(/^[vV]/, '');
  dovraUpdateLink.textContent = `v${version} available — Download`;
  // The page comes from the network: only a web address may become the link, so that
  // neither a click that slips past the handler nor a middle click runs a script.
  dovraUpdateLink.setAttribute('href', isWebUrl(releasePage) ? releasePage.trim() : DOVRA_DOWNLOAD_PAGE);
  dovraUpdateLink.hidden = false;
  footerEl.classList.add('has-update');
}

async function openDovraUpdatePage(event) {
  event.preventDefault();
  const href = dovraUpdateLink.getAttribute('href');
  const url = href && href !== '#' ? href : DOVRA_DOWNLOAD_PAGE;
  try {
    await invoke('open_external_url', { url });
  } catch (err) {
    console.error('Could not open the download page', err);
  }
}

function scheduleVersionCheck(currentVersion) {
  if (!currentVersion) return;
  setTimeout(async () => {
    try {
      const latest = await invoke('fetch_latest_release', {});
      if (latest && typeof latest.version === 'string' && latest.version !== ''
          && isNewerVersion(latest.version, currentVersion)) {
        showDovraUpdateAvailable(latest.version, latest.release_page);
      }
    } catch (err) {
      console.error('Release check failed', err);
    }
  }, VERSION_CHECK_DELAY_MS);
}

async function openWebsite(event) {
  event.preventDefault();
  try {
    await invoke('open_external_url', { url: `https://${WEBSITE_HOST}` });
  } catch (err) {
    console.error('Could not open website', err);
    showToast('Could not open website');
  }
}

async function showAppVersion() {
  try {
    const version = await appVersion();
    appVersionEl.textContent = `v${version}`;
    scheduleVersionCheck(version);
  } catch (err) {
    console.error('Could not read the application version', err);
  }
}

// Wires the links, shows the version and, a while later, checks for a newer release.
export function setupFooter() {
  websiteLink.addEventListener('click', openWebsite);
  dovraUpdateLink.addEventListener('click', openDovraUpdatePage);
  showAppVersion();
}
