// The page's own version; equals `VelmoraApp --version`.
export const APP_VERSION = "0.4.26";
export const SUPPORT_ADDRESS = __VELMORA_SUPPORT_ADDRESS__;
export const PAPER_URLS: readonly [string, string] = [__VELMORA_PAPER_URL_1__, __VELMORA_PAPER_URL_2__];
