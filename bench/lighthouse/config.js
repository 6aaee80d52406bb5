// Lighthouse's own mobile performance run, except that the main-thread time
// of every script is reported, however small: the embed script stays well
// under the default 50 ms floor of that list.
export default {
  extends: 'lighthouse:default',
  settings: { onlyCategories: ['performance'] },
  audits: [{ path: 'bootup-time', options: { thresholdInMs: 0 } }],
};
