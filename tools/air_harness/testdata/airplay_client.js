// Drives the npm airplay-protocol client against a receiver on 127.0.0.1:<port> and prints one
// JSON line per answer, then "done". Exits by itself after 20 s whatever happens.
//   node airplay_client.js PORT [PASSCODE]
// With a passcode, a request challenged with 401 is asked once more with the Digest answer, as a
// sender whose user typed the code does (the client itself answers no challenge; its reverse
// channel is its own, untouched).
'use strict'
const crypto = require('crypto')
const AirPlay = require('airplay-protocol')

const port = Number(process.argv[2])
const passcode = process.argv[3]
if (passcode) {
  const md5 = (text) => crypto.createHash('md5').update(text).digest('hex')
  const request = AirPlay.prototype._request
  const options = AirPlay.prototype._reqOpts
  AirPlay.prototype._reqOpts = function (method, path, body) {
    const opts = options.call(this, method, path, body)
    if (this.answer) opts.headers.Authorization = this.answer(method, path)
    this.answer = null
    return opts
  }
  AirPlay.prototype._request = function (method, path, body, cb) {
    if (typeof body === 'function') return this._request(method, path, null, body)
    request.call(this, method, path, body, (err, res, data) => {
      const challenge = res && res.statusCode === 401 && res.headers['www-authenticate']
      if (!challenge) return cb(err, res, data)
      const field = (name) => (challenge.match(new RegExp(name + '="([^"]*)"')) || [])[1] || ''
      const realm = field('realm')
      const nonce = field('nonce')
      this.answer = (m, uri) => 'Digest username="AirPlay", realm="' + realm + '", nonce="' +
        nonce + '", uri="' + uri + '", response="' +
        md5(md5('AirPlay:' + realm + ':' + passcode) + ':' + nonce + ':' + md5(m + ':' + uri)) + '"'
      request.call(this, method, path, body, cb)
    })
  }
}
const client = new AirPlay('127.0.0.1', port)
const print = (what, value) => console.log(JSON.stringify(Object.assign({ what }, value)))
setTimeout(() => { print('timeout', {}); process.exit(2) }, 20000).unref()

let sawLoading = null
const loading = new Promise((resolve) => { sawLoading = resolve })
client.on('event', (e) => { print('event', { state: e.state, category: e.category, sessionID: e.sessionID }); if (e.state === 'loading') sawLoading() })
client.on('error', (e) => print('error', { message: String(e) }))

const step = (name, run) => new Promise((resolve) => run((err, res, body) => {
  print(name, { status: res ? res.statusCode : 0, error: err ? String(err) : null, body: body && !Buffer.isBuffer(body) ? body : null })
  resolve()
}))

;(async () => {
  await step('server-info', (cb) => client.serverInfo(cb))
  await step('play', (cb) => client.play('http://127.0.0.1:9/movie.mp4', 0.25, cb))
  await Promise.race([loading, new Promise((resolve) => setTimeout(resolve, 5000))])
  await step('scrub-set', (cb) => client.scrub(30, cb))
  await step('scrub-get', (cb) => client.scrub(cb))
  await step('rate', (cb) => client.rate(1, cb))
  await step('playback-info', (cb) => client.playbackInfo(cb))
  await step('stop', (cb) => client.stop(cb))
  client.destroy()
  print('done', {})
  process.exit(0)
})()
