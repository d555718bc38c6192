// The maker's pages behind "官网" and "联系我们".
export const SITE_URL = 'https://www.quorvix.com/';
export const CONTACT_URL = 'https://www.quorvix.com/contact';
