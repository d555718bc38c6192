// The maker's pages behind "官网" and "联系我们".
export const SITE_URL = 'https://www.quorvix.com/';
export const CONTACT_URL = 'https://www.quorvix.com/contact';
// Outside pages the workspace pages link to.
export const DOCS_URL = 'https://www.quorvix.com/docs';
export const FORUM_URL = 'https://www.quorvix.com/forum';
export const MODELS_URL = 'https://www.quorvix.com/models';
export const CLOUD_URL = 'https://www.quorvix.com/cloud';
export const UI_DESIGNER_URL = 'https://www.quorvix.com/ui-designer';
export const APP_UPLOAD_URL = 'https://www.quorvix.com/developer/upload';
