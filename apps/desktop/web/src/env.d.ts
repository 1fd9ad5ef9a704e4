declare const __VELMORA_SUPPORT_ADDRESS__: string;
declare const __VELMORA_PAPER_URL_1__: string;
declare const __VELMORA_PAPER_URL_2__: string;
