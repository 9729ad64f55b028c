// Service worker: exists so that browsers count the site as installable. It caches nothing:
// the application always needs a live connection to the backend service, so a cached copy of
// the pages or scripts would only risk showing an out-of-date build after a new publication.
self.addEventListener('install', function () {
  self.skipWaiting();
});

self.addEventListener('activate', function (event) {
  event.waitUntil(self.clients.claim());
});

// Every request goes to the network as it is; a failure fails as it would without a worker.
self.addEventListener('fetch', function (event) {
  event.respondWith(fetch(event.request));
});
