// Addresses of the maker that the window links to.
export const SUPPORT_EMAIL = 'support@zarn.example';
export const WEBSITE = 'https://zarn.example/';
