// Asks the code editor's loader for Monaco while the page still parses, before main.js runs.
// The loader's own script element gets the file streamed; a <link rel="preload"> copy of it
// was handed over in one piece on the main thread (about 30 ms for its 3 MB).
(function () {
  var vs = window.location.origin + '/website/vendor/monaco/vs';
  // Workers load by an absolute address; a path alone is no valid worker script address.
  window.MonacoEnvironment = { getWorkerUrl: function () { return vs + '/base/worker/workerMain.js'; } };
  window.require.config({ paths: { vs: vs } });
  window.quorvixMonaco = new Promise(function (resolve, reject) {
    window.require(['vs/editor/editor.main'], function () { resolve(window.monaco); }, reject);
  });
})();
